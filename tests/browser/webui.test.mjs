// The web application the program serves, against the program's real routes: the shell and
// the machine it runs on, areas whose routes this program does not have yet, the sign-in with
// a management password, the reload on a stale guard cookie, and the "not running" bar.
import assert from 'node:assert/strict';
import { hostname } from 'node:os';
import { test } from 'node:test';
import { shareProgramAndBrowser, startProgram } from './harness.mjs';

const shared = shareProgramAndBrowser();

// A fresh context and page that record uncaught page errors and every request's address.
async function openPage(url) {
  const context = await shared.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(url);
  return { context, page, errors, requests };
}

async function identity(page) {
  return page.evaluate(async () => (await fetch('/api/identity')).json());
}

test('the main screen shows this machine, its peer list and account, and which areas are not there yet', async () => {
  const { context, page, errors, requests } = await openPage(shared.run.url);
  const name = page.locator('.me-name .name');
  await name.waitFor();
  assert.equal(await name.textContent(), hostname());
  const { peer } = await identity(page);
  assert.match(peer, /^12D3KooW/);
  assert.equal(await page.locator('.me-id').textContent(), peer.slice(-10));
  // The settings route is there: the name can be changed from the header.
  assert.equal(await page.locator('.me-name .icon-btn').count(), 1);

  // The peer list is there (it is empty without a signal); contact codes are not yet.
  await page.getByText('My devices').waitFor();
  await page.getByRole('button', { name: /Add a device/ }).click();
  const add = page.getByRole('dialog', { name: 'Add a device' });
  await add.getByText('Adding devices and contacts is not available').waitFor();
  await add.getByRole('button', { name: 'Close' }).click();
  await page.locator('.link-btn', { hasText: 'Sign in' }).click();
  // Started without an account service: the account routes say so.
  await page.getByRole('dialog').getByText('started without an account service').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(await page.getByText('Other devices, contacts and chat are not available').count(), 0);

  // Every request stayed with the program.
  const origin = new URL(shared.run.url).origin;
  assert.deepEqual(requests.filter((u) => new URL(u).origin !== origin), []);
  assert.ok(requests.some((u) => u.includes('/api/identity')), requests.join('\n'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('the machine sheet and the log come from the program', async () => {
  const { context, page, errors } = await openPage(shared.run.url);
  await page.locator('.me').click();
  const sheet = page.getByRole('dialog', { name: 'Server' });
  await sheet.waitFor();
  const { peer } = await identity(page);
  await sheet.locator('dd.mono.wrap', { hasText: peer }).waitFor();
  // The settings route is there: the name is a field that shows the current one.
  assert.equal(await sheet.locator('input.field').first().getAttribute('placeholder'), hostname());
  await sheet.getByText('No relay reservations').waitFor();
  await sheet.getByText('The background service is not available').waitFor();
  await sheet.getByRole('button', { name: 'Close' }).click();

  await page.getByRole('button', { name: 'Log', exact: true }).click();
  const log = page.getByRole('dialog', { name: 'Log' }).locator('.logbox');
  // The program's own start lines, as "/api/log" gives them.
  const { lines } = await page.evaluate(async () => (await fetch('/api/log')).json());
  assert.ok(lines.length > 0);
  await page.waitForFunction((el) => el.textContent !== 'Nothing logged yet.', await log.elementHandle());
  // "/api/natdebug" is there: the hole-punch detail switch is offered.
  assert.equal(await page.getByRole('button', { name: 'Hole-punch detail' }).count(), 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a stale guard cookie makes the page reload for a fresh one', async () => {
  const { context, page, errors } = await openPage(shared.run.url);
  await page.locator('.me-name .name').waitFor();
  const cookieName = `halvik_ui_${new URL(shared.run.url).port}`;
  const fresh = (await context.cookies(shared.run.url)).find((c) => c.name === cookieName);
  assert.ok(fresh);
  await context.addCookies([{ ...fresh, value: 'stale' }]);

  const reloaded = page.waitForEvent('load');
  await page.locator('.me').click();  // the sheet's requests are refused with the reload header
  await reloaded;
  await page.locator('.me-name .name').waitFor();
  const now = (await context.cookies(shared.run.url)).find((c) => c.name === cookieName);
  assert.equal(now.value, fresh.value);
  const answer = await page.evaluate(async () => (await fetch('/api/identity')).status);
  assert.equal(answer, 200);
  assert.deepEqual(errors, []);
  await context.close();
});

test('with a management password the page asks for it and signs in', async () => {
  const pass = 'plum-cart-41';
  const locked = await startProgram({ env: { HALVIK_ADMINPASS: pass } });
  try {
    const { context, page, errors } = await openPage(locked.url);
    const gate = page.getByRole('dialog', { name: 'Halvik management' });
    const field = gate.getByPlaceholder('Management password');
    await field.waitFor();
    assert.equal(await page.locator('.me-name').count(), 0);

    await field.fill('wrong-password');
    await field.press('Enter');
    await gate.locator('.error').waitFor();
    await field.fill(pass);
    await gate.getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.me-name .name').waitFor();
    assert.equal(await gate.count(), 0);
    assert.equal((await identity(page)).peer.length > 0, true);

    // The session outlives a reload.
    await page.reload();
    await page.locator('.me-name .name').waitFor();
    assert.equal(await gate.count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    assert.equal(await locked.stop(), 0);
  }
});

test('the page says so when the program stops answering', async () => {
  const own = await startProgram();
  const { context, page } = await openPage(own.url);
  await page.locator('.me-name .name').waitFor();
  assert.equal(await own.stop(), 0);
  await page.getByText(/not running/i).waitFor();
  await context.close();
});
