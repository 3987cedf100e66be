// The front door in a real browser: a page of the program gets its guard cookie and calls
// the API; a page of another origin that posts to the API is refused.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram, unavailableReason } from './harness.mjs';

const skip = unavailableReason();
if (skip) {
  console.log(`browser tests skipped: ${skip}`);
  process.exit(77);
}

let run;
let browser;
before(async () => {
  run = await startProgram();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  const code = await run?.stop();
  assert.equal(code, 0);
});

test('a page of the program gets the cookie and reaches the API', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(run.url);
  assert.match(await page.title(), /^Zarvane · /);
  const port = new URL(run.url).port;
  const cookies = await context.cookies(run.url);
  const guard = cookies.find((c) => c.name === `halvik_ui_${port}`);
  assert.ok(guard, `no guard cookie among ${JSON.stringify(cookies)}`);
  assert.equal(guard.httpOnly, true);
  assert.equal(guard.sameSite, 'Strict');

  const answer = await page.evaluate(async () => {
    const r = await fetch('/api/identity', { method: 'POST' });
    return { status: r.status, body: await r.json() };
  });
  assert.equal(answer.status, 200);
  assert.match(answer.body.peer, /^12D3KooW/);
  await context.close();
});

test('a page of another origin cannot post to the API', async () => {
  const target = `${run.url}/api/pending/resolve?id=1&allow=1&dur=perm`;
  const other = createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><title>elsewhere</title><script>
      window.result = fetch(${JSON.stringify(target)}, { method: 'POST', mode: 'no-cors',
                                                         credentials: 'include' })
        .then(() => 'sent', (e) => 'failed: ' + e);
    </script>`);
  });
  await new Promise((res) => other.listen(0, '127.0.0.1', res));
  const origin = `http://127.0.0.1:${other.address().port}`;
  try {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(run.url);  // the browser holds the program's cookie
    await page.goto(`${origin}/`);
    await page.evaluate(() => window.result);
    const refused = `[web] refused POST /api/pending/resolve: Origin ${origin}`;
    const deadline = Date.now() + 10000;
    while (!run.output().stderr.includes(refused) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(run.output().stderr.includes(refused), `no refusal in:\n${run.output().stderr}`);
    await context.close();
  } finally {
    other.close();
  }
});
