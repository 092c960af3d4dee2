// Renders a robot's markdown summary of two orders (the text RenderMarkdown gives for the
// two orders of tests/channels/render_test.cpp) as a chat message at phone width, for the
// README: docs/channel-robot-message.png. Markdown as chat apps render it: the bold
// title, each order a quoted block, backslash escapes dropped.
//
//   node scripts/channel-screenshots.js build/tests/browser/npm/node_modules
'use strict';

const path = require('node:path');

const root = path.join(__dirname, '..');
const modules = process.argv[2] || path.join(root, 'build/tests/browser/npm/node_modules');
const {chromium} = require(path.join(path.resolve(modules), 'playwright-core'));

const kMarkdown = '**【小店】新订单 2 笔 #1042–#1043 ¥159.50**\n\n' +
  '> 订单 #1042：会员月卡 × 1，¥59.00\n> 参数：QQ:12345\n\n' +
  '> 订单 #1043：礼盒 × 2，¥100.50\n\n' +
  '共 2 笔，合计 ¥159.50';

const escapeHtml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const inline = (text) => escapeHtml(text).replace(/\*\*(.+?)\*\*/g, '<b>$1</b>').replace(/\\(.)/g, '$1');

// Paragraphs split at blank lines; a paragraph of "> " lines is a quote.
function Render(markdown) {
  return markdown.split('\n\n').map((block) => {
    const lines = block.split('\n');
    if (lines.every((line) => line.startsWith('> '))) {
      return `<blockquote>${lines.map((line) => inline(line.slice(2))).join('<br>')}</blockquote>`;
    }
    return `<p>${lines.map(inline).join('<br>')}</p>`;
  }).join('');
}

const kPage = `<!DOCTYPE html><html lang="zh-CN"><head><meta charset="UTF-8"><style>
  body { margin: 0; padding: 16px 12px; background: #f2f3f5; font: 15px/1.6 "Noto Sans CJK SC", sans-serif; color: #1f2329; }
  .from { font-size: 12px; color: #8f959e; margin: 0 0 4px 46px; }
  .row { display: flex; gap: 8px; align-items: flex-start; }
  .avatar { flex: none; width: 38px; height: 38px; border-radius: 6px; background: #3370ff; color: #fff;
            font-size: 13px; display: flex; align-items: center; justify-content: center; }
  .bubble { background: #fff; border-radius: 8px; padding: 10px 12px; max-width: 290px; }
  p { margin: 0 0 8px; } p:last-child { margin: 0; }
  blockquote { margin: 0 0 8px; padding-left: 8px; border-left: 3px solid #dee0e3; color: #646a73; }
</style></head><body><div class="from">订单通知机器人</div>
<div class="row"><div class="avatar">订单</div><div class="bubble">${Render(kMarkdown)}</div></div></body></html>`;

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.ON_CHROMIUM || '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND'],
  });
  const page = await browser.newPage({viewport: {width: 375, height: 200}, locale: 'zh-CN'});
  await page.setContent(kPage);
  await page.screenshot({path: path.join(root, 'docs', 'channel-robot-message.png'), fullPage: true});
  await browser.close();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
