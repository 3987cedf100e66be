// The web application the program serves, against the program's real routes: the first
// page with this machine and its empty peer list, the language choice, the machine sheet and
// its rename, the log, the sign-in with a management password, the reload on a stale guard
// cookie, and the "not running" bar.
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

test('the first page shows this machine, an empty peer list with the add-a-device action, and the account', async () => {
  const { context, page, errors, requests } = await openPage(shared.run.url);
  const name = page.locator('.me-name .name');
  await name.waitFor();
  assert.equal(await name.textContent(), hostname());
  const { peer } = await identity(page);
  assert.match(peer, /^12D3KooW/);
  assert.equal(await page.locator('.me-id').textContent(), peer.slice(-10));
  assert.equal(await page.title(), `Zarvane · ${hostname()}`);

  // No other machine yet: both groups are there, each saying it is empty.
  const groups = page.locator('.group-head > span');
  assert.deepEqual(await groups.allTextContents(), ['My devices', 'Shared with you']);
  await page.getByText('No other devices yet.').waitFor();
  assert.equal(await page.locator('.peer').count(), 0);
  await page.getByText('Pick someone to start a conversation.').waitFor();
  await page.getByRole('button', { name: /Add a device/ }).click();
  const add = page.getByRole('dialog', { name: 'Add a device' });
  await add.waitFor();
  await add.getByRole('button', { name: 'Close' }).click();
  await add.waitFor({ state: 'detached' });
  await page.locator('.link-btn', { hasText: 'Sign in' }).click();
  // Started without an account service: the account routes say so.
  await page.getByRole('dialog').getByText('started without an account service').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });

  // Every request stayed with the program.
  const origin = new URL(shared.run.url).origin;
  assert.deepEqual(requests.filter((u) => new URL(u).origin !== origin), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('中文 turns the page Chinese and stays chosen across a reload', async () => {
  const { context, page, errors } = await openPage(shared.run.url);
  await page.locator('.me-name .name').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  const told = page.waitForRequest((r) => r.url().includes('/api/lang?value=zh') && r.method() === 'POST');
  await page.getByRole('combobox', { name: 'Language' }).selectOption({ label: '中文' });
  await told;
  await page.getByText('我的设备').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');

  await page.reload();
  await page.getByText('我的设备').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
  assert.equal(await page.getByRole('combobox', { name: '语言' }).inputValue(), 'zh');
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
  const { version } = await page.evaluate(async () => (await fetch('/api/info')).json());
  assert.ok(version);
  assert.equal(await sheet.locator('dd.mono').first().textContent(), version);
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
    const gate = page.getByRole('dialog', { name: 'Zarvane management' });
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

test('the page says the program is not running after two requests in a row got no answer', async () => {
  const own = await startProgram();
  const { context, page } = await openPage(own.url);
  await page.locator('.me-name .name').waitFor();
  const bar = page.getByText(/Zarvane is not running/);
  // Polls run side by side, so requests are let through one at a time once the program is
  // gone: the page must show nothing after the first failure and the bar after the second.
  let failures = 0;
  const inFlight = new Set();
  let holding = false;
  const held = [];
  const settled = [];
  const tellSettled = () => settled.splice(0).forEach((f) => f());
  page.on('requestfailed', (r) => {
    if (r.url().includes('/api/')) failures++;
  });
  const done = (r) => {
    if (inFlight.delete(r)) tellSettled();
  };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  await page.route('**/api/**', async (route) => {
    if (holding) await new Promise((resolve) => { held.push(resolve); tellSettled(); });
    inFlight.add(route.request());
    await route.continue();
  });
  const until = async (cond) => {
    while (!cond()) await new Promise((resolve) => { settled.push(resolve); });
  };
  holding = true;
  await until(() => inFlight.size === 0);
  assert.equal(await own.stop(), 0);
  await until(() => held.length > 0);
  held.shift()();
  await until(() => failures === 1 && inFlight.size === 0);
  assert.equal(await bar.count(), 0);
  holding = false;
  held.splice(0).forEach((go) => go());
  await bar.waitFor();
  assert.ok(failures >= 2);
  await context.close();
});

test('renaming in the machine sheet changes the header and the settings', async () => {
  const { context, page, errors } = await openPage(shared.run.url);
  await page.locator('.me').click();
  const sheet = page.getByRole('dialog', { name: 'Server' });
  const field = sheet.getByPlaceholder(hostname(), { exact: true });
  await field.fill('  kitchen laptop ');
  await field.press('Enter');
  await page.locator('.me-name .name', { hasText: 'kitchen laptop' }).waitFor();
  assert.equal(await sheet.getByPlaceholder('kitchen laptop', { exact: true }).count(), 1);
  const settings = await page.evaluate(async () => (await fetch('/api/settings')).json());
  assert.equal(settings.server_name, 'kitchen laptop');

  // A reload reads the new name from the program.
  await page.reload();
  await page.locator('.me-name .name', { hasText: 'kitchen laptop' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});
