// Helpers for browser tests of the program's web front end (node's test runner):
//
//   import { startProgram, launchBrowser } from './harness.mjs';
//   const run = await startProgram();            // the real program, scratch state, its URL
//   const browser = await launchBrowser();       // headless Chromium (Debian's package)
//   const page = await browser.newPage();
//   await page.goto(run.url);
//   ...
//   await browser.close(); await run.stop();
//
// The program is build/zarvane unless ZARVANE_BIN names another; it runs in browser mode on a
// free loopback port with HALVIK_STATE_DIR in a fresh folder, and opens no browser of its own.
// Chromium is /usr/bin/chromium unless CHROMIUM_BIN names another, driven by playwright-core.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const programPath = process.env.ZARVANE_BIN || resolve(here, '../../build/zarvane');
export const chromiumPath = process.env.CHROMIUM_BIN || '/usr/bin/chromium';

// Why browser tests cannot run here, or '' when they can.
export function unavailableReason() {
  if (!existsSync(chromiumPath)) return `no Chromium at ${chromiumPath} (scripts/setup.sh installs it)`;
  if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
    return 'playwright-core is not installed in tests/browser (scripts/setup.sh installs it)';
  }
  if (!existsSync(programPath)) return `no program at ${programPath} (build it first)`;
  return '';
}

// Starts the program; resolves once it announced its web UI. `args` are added to the command
// line, `env` to the environment. The result: { url, stateDir, dir, output(), stop() }.
export async function startProgram({ args = [], env = {}, timeoutMs = 30000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zv-browser-'));
  const stateDir = join(dir, 'state');
  mkdirSync(stateDir);
  const childEnv = { ...process.env, HALVIK_STATE_DIR: stateDir, BROWSER: 'true',
                     HALVIK_UNDER_SERVICE_MANAGER: '0', ...env };
  delete childEnv.HALVIK_ADMINPASS;
  delete childEnv.HALVIK_UIPACK;
  if (env.HALVIK_ADMINPASS) childEnv.HALVIK_ADMINPASS = env.HALVIK_ADMINPASS;
  const child = spawn(programPath,
                      ['-ui', 'webui', '-adminaddr', '127.0.0.1:0', '-wsport', '0', ...args],
                      { cwd: dir, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((res) => child.on('exit', (code) => res(code)));
  const url = await new Promise((res, rej) => {
    const timer = setTimeout(() => rej(new Error(`no web UI within ${timeoutMs} ms:\n${out}\n${err}`)),
                             timeoutMs);
    const look = () => {
      const m = out.match(/web UI ready: (https?:\/\/\S+)/);
      if (m) { clearTimeout(timer); res(m[1]); return; }
      setTimeout(look, 20);
    };
    exited.then((code) => { clearTimeout(timer); rej(new Error(`the program ended (${code}):\n${err}`)); });
    look();
  });
  return {
    url,
    dir,
    stateDir,
    output: () => ({ stdout: out, stderr: err }),
    async stop() {
      child.kill('SIGTERM');
      const code = await exited;
      rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
}

// Headless Chromium with a fresh profile and nothing that reaches out to the network.
export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--disable-dev-shm-usage'],
  });
}
