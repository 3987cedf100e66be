// Checks a built page: node tools/check-dist.mjs <dist> [limit KiB, default 250].
// The index must load its script and style from "./assets/" (relative, so the page works
// below a path prefix), and the script and style together must stay under the limit gzipped.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const [dist, limitArg] = process.argv.slice(2);
const limit = Number(limitArg || 250) * 1024;
const problems = [];

const index = readFileSync(join(dist, 'index.html'), 'utf8');
for (const [what, re] of [
  ['a module script from ./assets/', /<script type="module"[^>]* src="\.\/assets\/index-[\w-]+\.js"/],
  ['a style sheet from ./assets/', /<link rel="stylesheet"[^>]* href="\.\/assets\/index-[\w-]+\.css"/],
  ['the title "halvik"', /<title>halvik<\/title>/],
  ['the icon link "/favicon.ico"', /<link rel="icon" href="\/favicon\.ico"/],
  ['the mount element "app"', /<div id="app"><\/div>/],
]) {
  if (!re.test(index)) problems.push(`the page lacks ${what}`);
}

const assets = readdirSync(join(dist, 'assets')).filter((f) => /\.(js|css)$/.test(f));
let gz = 0;
for (const f of assets) gz += gzipSync(readFileSync(join(dist, 'assets', f)), { level: 9 }).length;
console.log(`script and style: ${assets.length} files, ${(gz / 1024).toFixed(1)} KiB gzipped`);
if (gz >= limit) problems.push(`script and style are ${gz} bytes gzipped, over ${limit}`);

if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
