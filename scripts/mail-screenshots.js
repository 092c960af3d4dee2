// Renders the owner's list mail of the golden files (tests/mails/golden) in headless
// Chromium at phone and desktop width, for the README: docs/mail-<layout>[-375].png.
// The classic body is a fragment, shown as a mail client shows it (no page around it).
//
//   node scripts/mail-screenshots.js build/tests/browser/npm/node_modules
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..');
const modules = process.argv[2] || path.join(root, 'build/tests/browser/npm/node_modules');
const {chromium} = require(path.join(path.resolve(modules), 'playwright-core'));

// The first mail's body in a golden file: after "Subject: ...\n\n", up to the plain part
// or the end of the mail.
function Body(name) {
  const text = fs.readFileSync(path.join(root, 'tests/mails/golden', name), 'utf8');
  const start = text.indexOf('\n\n') + 2;
  const ends = ['\n----- text/plain -----\n', '\n=====\n'].map((m) => text.indexOf(m, start)).filter((i) => i >= 0);
  return text.slice(start, Math.min(...ends));
}

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.ON_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND'],
  });
  for (const layout of ['classic', 'table']) {
    const html = Body(`list.${layout}.owner.txt`);
    for (const [suffix, width] of [['-375', 375], ['', 1024]]) {
      const page = await browser.newPage({viewport: {width, height: 400}, locale: 'zh-CN'});
      await page.setContent(html);
      await page.screenshot({path: path.join(root, 'docs', `mail-${layout}${suffix}.png`), fullPage: true});
      await page.close();
    }
  }
  await browser.close();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
