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
// or, for a file whose tests share one program and one browser:
//
//   const shared = shareProgramAndBrowser();     // exits 77 when the tests cannot run here
//   test('...', async () => { await shared.browser.newPage(); ... shared.run.url ... });
//
// The program is build/zarvane unless ZARVANE_BIN names another; it runs in browser mode on a
// free loopback port with HALVIK_STATE_DIR in a fresh folder, and opens no browser of its own.
// Chromium is /usr/bin/chromium unless CHROMIUM_BIN names another, driven by playwright-core.
import { spawn } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { after, before } from 'node:test';

const here = dirname(fileURLToPath(import.meta.url));
export const programPath = process.env.ZARVANE_BIN || resolve(here, '../../build/zarvane');
export const chromiumPath = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
export const testnetPath = process.env.ZV_TESTNET_BIN || resolve(here, '../../build/tests/doubles/zv-testnet');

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
// line, `env` to the environment; `prepare(stateDir)` may fill the state folder first. The
// result: { url, stateDir, dir, output(), stop() }.
export async function startProgram({ args = [], env = {}, prepare, timeoutMs = 30000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zv-browser-'));
  const stateDir = join(dir, 'state');
  mkdirSync(stateDir);
  if (prepare) prepare(stateDir);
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
  let endedBy = null;
  const exited = new Promise((res) => child.on('exit', (code, signal) => { endedBy = signal; res(code); }));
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
      if (code !== 0) {
        // Say how it ended, with the end of what it wrote, before its folder goes.
        const how = endedBy ? `signal ${endedBy}` : `code ${code}`;
        console.error(`the program ended by ${how} after the stop; the end of its output:\n` +
                      `${out.slice(-4000)}\n${err.slice(-4000)}`);
      }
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

// For a test file: exits 77 (skipped) when browser tests cannot run here; otherwise starts one
// program and one browser before the file's tests and closes both after them, checking that
// the program ended cleanly. The returned object holds them as `run` and `browser`.
export function shareProgramAndBrowser(programOptions) {
  const skip = unavailableReason();
  if (skip) {
    console.log(`browser tests skipped: ${skip}`);
    process.exit(77);
  }
  const shared = { run: null, browser: null };
  before(async () => {
    shared.run = await startProgram(programOptions);
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    const code = await shared.run?.stop();
    assert.equal(code, 0);
  });
  return shared;
}

// zv-testnet with the given roles in a scratch folder; resolves once it wrote ready.json.
// The result: { ready (its JSON: signal_addrs, web, account, ...), dir, mailCode(email), stop() };
// mailCode gives the newest sign-in code the account role "mailed" to that address, or ''.
export async function startTestnet(roles = ['signal', 'web'], { timeoutMs = 15000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'zv-testnet-'));
  const child = spawn(testnetPath, [...roles, '--dir', dir], { stdio: 'ignore' });
  const exited = new Promise((res) => child.on('exit', (code) => res(code)));
  const readyPath = join(dir, 'ready.json');
  const ready = await new Promise((res, rej) => {
    const until = Date.now() + timeoutMs;
    const look = () => {
      if (existsSync(readyPath)) {
        try {
          res(JSON.parse(readFileSync(readyPath, 'utf8')));
          return;
        } catch {
          // still being written
        }
      }
      if (Date.now() > until) rej(new Error(`zv-testnet wrote no ready.json within ${timeoutMs} ms`));
      else setTimeout(look, 20);
    };
    exited.then((code) => rej(new Error(`zv-testnet ended (${code})`)));
    look();
  });
  return {
    ready,
    dir,
    mailCode(email) {
      const path = join(dir, 'mailcodes.jsonl');
      if (!existsSync(path)) return '';
      let code = '';
      for (const line of readFileSync(path, 'utf8').split('\n')) {
        try {
          const row = JSON.parse(line);
          if (row.email === email && row.code) code = row.code;
        } catch {
          // a blank or partly written line
        }
      }
      return code;
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const base58Alphabet = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

function base58(bytes) {
  let n = BigInt('0x' + (Buffer.from(bytes).toString('hex') || '0'));
  let out = '';
  while (n > 0n) {
    out = base58Alphabet[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = '1' + out;
  }
  return out;
}

// A new Ed25519 identity as the program makes on its first start: { peer, writeTo(stateDir) }.
// Made ahead, each machine's allowlist can name the other before either starts.
export function newIdentity() {
  const { privateKey } = generateKeyPairSync('ed25519');
  const jwk = privateKey.export({ format: 'jwk' });
  const seed = Buffer.from(jwk.d, 'base64url');
  const pub = Buffer.from(jwk.x, 'base64url');
  // The libp2p protobuf forms: type 1 (Ed25519), then the key bytes; the peer id is the
  // identity multihash of the public form.
  const privateProto = Buffer.concat([Buffer.from([0x08, 0x01, 0x12, 0x40]), seed, pub]);
  const publicProto = Buffer.concat([Buffer.from([0x08, 0x01, 0x12, 0x20]), pub]);
  return {
    peer: base58(Buffer.concat([Buffer.from([0x00, publicProto.length]), publicProto])),
    writeTo(stateDir) {
      writeFileSync(join(stateDir, 'listener_identity.key'), privateProto, { mode: 0o600 });
    },
  };
}
