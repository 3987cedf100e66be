// Two copies of the program, A and B, that list each other and find each other through the
// test signal: a line typed on A's page shows with its delivery state, and B's page shows it
// without a reload; a file attached on A shows on B's page as a received file.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  launchBrowser, newIdentity, startProgram, startTestnet, testnetPath, unavailableReason,
} from './harness.mjs';

const skip = unavailableReason() || (existsSync(testnetPath) ? '' : `no zv-testnet at ${testnetPath}`);
if (skip) {
  console.log(`browser tests skipped: ${skip}`);
  process.exit(77);
}

const net = {};
const a = newIdentity();
const b = newIdentity();

// A machine's state: its identity, and the other one on its allowlist with chat granted.
function machine(self, other, label) {
  return (stateDir) => {
    self.writeTo(stateDir);
    const users = [{ user_id: other.peer, label, grants: { chat: { mode: 'forever' } } }];
    writeFileSync(join(stateDir, 'authorized-users.json'), JSON.stringify(users, null, 2));
  };
}

before(async () => {
  net.testnet = await startTestnet(['signal', 'web']);
  const { signal_addrs: signals, web } = net.testnet.ready;
  const args = ['-signal', signals[0], '-web', `http://${web}`];
  net.a = await startProgram({ args, prepare: machine(a, b, 'B') });
  net.b = await startProgram({ args, prepare: machine(b, a, 'A') });
  net.browser = await launchBrowser();
});

after(async () => {
  await net.browser?.close();
  const codes = [await net.a?.stop(), await net.b?.stop()];
  await net.testnet?.stop();
  assert.deepEqual(codes, [0, 0]);
});

async function openPage(url) {
  const context = await net.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  return { context, page, errors };
}

// The row of a peer inside the group with that label.
const rowIn = (page, group, peer) =>
  page.locator('section.group', { has: page.locator('.group-head', { hasText: group }) })
      .locator(`.peer[data-peer="${peer}"]`);

// The frame types a page's channel socket received, and the conversation polls it asked for.
function watch(page) {
  const seen = { frames: new Set(), chatPolls: 0 };
  page.on('websocket', (ws) => {
    if (!ws.url().includes('/api/peers/ws')) return;
    ws.on('framereceived', ({ payload }) => {
      try {
        seen.frames.add(JSON.parse(payload).type);
      } catch {
        // not a JSON frame: nothing the page would read either
      }
    });
  });
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/peers/chat') seen.chatPolls++;
  });
  return seen;
}

async function until(check, what, ms = 60000) {
  for (const end = Date.now() + ms; !check(); ) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a line typed on A shows its delivery state, and B sees it without a reload', async () => {
  const onA = await openPage(net.a.url);
  const onB = await openPage(net.b.url);
  const bSaw = watch(onB.page);

  // B's page lists A and, A being its only row, opens that conversation by itself; its
  // channel socket then carries the conversation, so the page stops asking for it.
  await rowIn(onB.page, 'Shared with you', a.peer).waitFor({ timeout: 60000 });
  await until(() => bSaw.frames.has('conversation'), "a conversation frame on B's socket");
  const pollsBefore = bSaw.chatPolls;

  await rowIn(onA.page, 'Shared with you', b.peer).click({ timeout: 60000 });
  const field = onA.page.getByPlaceholder('Write a message');
  await field.fill('hello');
  await field.press('Enter');
  const mine = onA.page.locator('.msg.mine .bubble', { hasText: 'hello' });
  await mine.waitFor();
  assert.equal(await field.inputValue(), '');
  // Delivered: the bubble names the path it took (straight to B, or through the signal's relay).
  await mine.locator('.meta', { hasText: /direct|via / }).waitFor({ timeout: 60000 });

  await onB.page.locator('.msg.theirs .bubble', { hasText: 'hello' }).waitFor({ timeout: 60000 });
  // Longer than two turns of the conversation poll: none ran while the socket was live.
  await onB.page.waitForTimeout(4000);
  assert.equal(bSaw.chatPolls, pollsBefore, 'B polled the conversation while its socket was live');

  assert.deepEqual([...onA.errors, ...onB.errors], []);
  await onA.context.close();
  await onB.context.close();
});

test('a file attached on A reaches B, and an empty one is refused with the reason', async () => {
  const onA = await openPage(net.a.url);
  const onB = await openPage(net.b.url);
  await rowIn(onA.page, 'Shared with you', b.peer).click({ timeout: 60000 });
  const transfersAsked = onA.page.waitForRequest((r) => r.url().includes('/api/peers/transfers?peer='));

  // No program picker here: the attach button opens the browser's own file chooser.
  const name = `notes-${Date.now()}.txt`;
  const body = Buffer.from('thirty-two bytes of plain text.\n'.repeat(64));
  let chooser = onA.page.waitForEvent('filechooser');
  await onA.page.getByRole('button', { name: 'Attach a file' }).click();
  await (await chooser).setFiles({ name, mimeType: 'text/plain', buffer: body });
  await transfersAsked;

  // Sent: A shows its own file line, B the received one, with the size.
  await onA.page.locator('.msg.mine .card.attach', { hasText: name }).waitFor({ timeout: 60000 });
  const got = onB.page.locator('.msg.theirs .card.attach', { hasText: name });
  await got.waitFor({ timeout: 60000 });
  assert.match(await got.textContent(), /2\.0 KB.*received/);
  // Once both show the line, no transfer card is left for it.
  await onA.page.locator('.xfer', { hasText: name }).waitFor({ state: 'detached', timeout: 10000 });

  // An empty file never leaves this machine; the program says why.
  chooser = onA.page.waitForEvent('filechooser');
  await onA.page.getByRole('button', { name: 'Attach a file' }).click();
  await (await chooser).setFiles({ name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) });
  await onA.page.locator('.toast', { hasText: 'that file was empty' }).waitFor();

  assert.deepEqual([...onA.errors, ...onB.errors], []);
  await onA.context.close();
  await onB.context.close();
});
