// The account sheet against the account service stand-in: signing in with the code the
// service "mailed", the signed-in state on the sheet and on the device group's button, a
// wrong code's refusal, and signing out through the sign-out sheet.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram, startTestnet, testnetPath, unavailableReason } from './harness.mjs';

const skip = unavailableReason() || (existsSync(testnetPath) ? '' : `no zv-testnet at ${testnetPath}`);
if (skip) {
  console.log(`browser tests skipped: ${skip}`);
  process.exit(77);
}

const net = {};

before(async () => {
  net.testnet = await startTestnet(['signal', 'web', 'account']);
  const { signal_addrs: signals, web, account } = net.testnet.ready;
  net.run = await startProgram({
    args: ['-signal', signals[0], '-web', `http://${web}`, '-account', `http://${account}`],
  });
  net.browser = await launchBrowser();
});

after(async () => {
  await net.browser?.close();
  const code = await net.run?.stop();
  await net.testnet?.stop();
  assert.equal(code, 0);
});

async function until(what, fn, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const deviceHead = (page) =>
  page.locator('section.group .group-head', { hasText: 'My devices' });

test('signing in with the mailed code shows the account, and the sign-out sheet signs out', async () => {
  const context = await net.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(net.run.url);

  const email = 'Ann@Example.test';
  await deviceHead(page).getByRole('button', { name: /Sign in/ }).click();
  const sheet = page.getByRole('dialog', { name: 'Account' });
  await sheet.getByText('Sign in with your email').waitFor();
  const send = sheet.getByRole('button', { name: 'Send code' });
  assert.equal(await send.isDisabled(), true);
  await sheet.getByPlaceholder('you@example.com').fill(`  ${email} `);
  await send.click();
  await sheet.getByText(`A code is on its way to ${email}.`).waitFor();
  const code = await until('the mailed code', () => net.testnet.mailCode(email.toLowerCase()));

  // A wrong code is refused with the service's words and the code stage stays.
  const field = sheet.getByPlaceholder('6-digit code');
  await field.fill(code === '999999' ? '999998' : '999999');
  await field.press('Enter');
  const refusal = sheet.locator('.message', { hasNotText: 'A code is on its way' });
  await refusal.waitFor();
  assert.notEqual((await refusal.textContent()).trim(), '');
  assert.equal(await field.isVisible(), true);

  await field.fill(` ${code} `);
  await sheet.getByRole('button', { name: 'Sign in', exact: true }).click();

  await sheet.getByText('Signed in as').waitFor({ timeout: 30000 });
  await sheet.getByText(email.toLowerCase()).waitFor();
  const answer = await page.evaluate(async () => (await fetch('/api/account')).json());
  assert.equal(answer.signed_in, true);
  assert.equal(answer.email, email.toLowerCase());

  // Closed, the device group's button names the account.
  await sheet.getByRole('button', { name: 'Close' }).click();
  const named = deviceHead(page).getByRole('button', { name: 'ann' });
  await named.waitFor();
  assert.match(await named.getAttribute('title'), /Signed in as ann@example\.test/);

  // Sign out: no other machine on the account, nothing to keep.
  await named.click();
  await sheet.getByRole('button', { name: 'Sign out' }).click();
  const leave = page.getByRole('dialog', { name: 'Sign out of this account' });
  await leave.getByText('No other machines are on this account.').waitFor();
  await leave.getByText('Keeping 0, removing 0.').waitFor();
  const told = page.waitForRequest((r) => r.url().includes('/api/account/signout'));
  await leave.getByRole('button', { name: 'Sign out' }).click();
  assert.equal(new URL((await told).url()).searchParams.has('keep'), false);
  await sheet.getByText('Sign in with your email').waitFor();
  await sheet.getByRole('button', { name: 'Close' }).click();
  await deviceHead(page).getByRole('button', { name: /Sign in/ }).waitFor();
  const after = await page.evaluate(async () => (await fetch('/api/account')).json());
  assert.equal(after.signed_in, false);

  assert.deepEqual(errors, []);
  await context.close();
});
