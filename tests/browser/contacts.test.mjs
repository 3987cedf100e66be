// Two copies of the program that know nothing of each other, A and B, with the test signal:
// B's add-a-device sheet makes a contact code; A looks it up, sees which machine it is and
// sends the request; B's sheet lists the knock and B accepts; A's list then holds B, and a
// line A types reaches B's page.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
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

before(async () => {
  net.testnet = await startTestnet(['signal', 'web']);
  const { signal_addrs: signals, web } = net.testnet.ready;
  const args = ['-signal', signals[0], '-web', `http://${web}`];
  net.a = await startProgram({ args, prepare: (dir) => a.writeTo(dir) });
  net.b = await startProgram({ args, prepare: (dir) => b.writeTo(dir) });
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

async function openAddSheet(page) {
  await page.getByRole('button', { name: /Add a device/ }).click();
  const sheet = page.getByRole('dialog', { name: 'Add a device' });
  await sheet.waitFor();
  return sheet;
}

test('a code made on B lets A knock, B accepts, and A and B then chat', async () => {
  const onA = await openPage(net.a.url);
  const onB = await openPage(net.b.url);

  // The codes are there once B's contacts have started.
  await onB.page.waitForFunction(
    async () => (await (await fetch('/api/peers/cards')).json()).enabled === true,
    null, { polling: 250, timeout: 30000 });

  // B makes a new code; the list grows by one and the count follows.
  const sheetB = await openAddSheet(onB.page);
  const codes = sheetB.locator('.card-row .code');
  await sheetB.getByText('Your contact codes').waitFor();
  const before = await codes.count();
  await sheetB.getByRole('button', { name: 'New card code' }).click();
  await codes.nth(before).waitFor();
  await sheetB.getByText(`${before + 1} / 5`).waitFor();
  const code = (await codes.nth(before).textContent()).trim();
  assert.ok(code.length >= 6, code);

  // A looks the code up: the machine is shown before anything is sent. B registers with the
  // signal as soon as a code is made (not at its next 30 s period); until that registration
  // lands the look-up finds nothing and is tried again, as a person would.
  const sheetA = await openAddSheet(onA.page);
  const field = sheetA.getByPlaceholder('Their contact code');
  await field.fill(`  ${code.toUpperCase()} `);
  const found = sheetA.getByText(b.peer);
  const until = Date.now() + 15000;
  for (;;) {
    await sheetA.getByRole('button', { name: 'Look up' }).click();
    await found.or(sheetA.locator('.error')).first().waitFor({ timeout: 30000 });
    if (await found.isVisible()) break;
    assert.equal(await sheetA.locator('.error').textContent(), 'no machine at that code');
    assert.ok(Date.now() < until, 'the new code was not published at once');
    await onA.page.waitForTimeout(2000);
  }
  await sheetA.getByText('unverified').first().waitFor();
  assert.equal(await onB.page.locator('.count').count(), 0);
  await sheetA.getByRole('button', { name: 'Send the request' }).click();
  await field.waitFor();
  assert.equal(await field.inputValue(), '');
  // Until B answers, the request waits on A's side.
  await sheetA.getByText('Waiting for them').waitFor();

  // B's open sheet lists the knock with A's id; accepting empties the list.
  const knock = sheetB.locator('.item', { hasText: a.peer });
  await knock.waitFor({ timeout: 30000 });
  await sheetB.getByText('Waiting for you').waitFor();
  await knock.getByRole('button', { name: 'Accept' }).click();
  await sheetB.getByText('Waiting for you').waitFor({ state: 'detached' });
  await sheetB.getByRole('button', { name: 'Close' }).click();
  await sheetA.getByRole('button', { name: 'Close' }).click();

  // Both lists hold the other now; A writes to B.
  await onB.page.locator(`.peer[data-peer="${a.peer}"]`).waitFor({ timeout: 30000 });
  await onA.page.locator(`.peer[data-peer="${b.peer}"]`).click({ timeout: 30000 });
  const line = onA.page.getByPlaceholder('Write a message');
  await line.fill('hello from the code');
  await line.press('Enter');
  await onA.page.locator('.msg.mine .bubble', { hasText: 'hello from the code' })
    .locator('.meta', { hasText: /direct|via / }).waitFor({ timeout: 60000 });
  await onB.page.locator(`.peer[data-peer="${a.peer}"]`).click();
  await onB.page.locator('.msg.theirs .bubble', { hasText: 'hello from the code' })
    .waitFor({ timeout: 60000 });

  assert.deepEqual([...onA.errors, ...onB.errors], []);
  await onA.context.close();
  await onB.context.close();
});
