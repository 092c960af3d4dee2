// The console pages of the real binary in headless Chromium: login, the six tabs of the
// administration page against the real API (the notification log over a journal filled
// with the sqlite3 client), a shop database on the test MariaDB server, a local SMTP sink
// for the test mail and a local HTTPS robot (a test CA the service trusts) for the
// channels' test button. Screenshots of both pages at desktop and
// phone width land in ON_SCREENSHOT_DIR (docs/ when refreshed by hand) or the artifacts.
//
// Environment: ON_BINARY (the service), ON_NODE_MODULES (playwright-core), ON_TEST_DB_*
// (scripts/run-tests), optional ON_CHROMIUM, ON_ARTIFACTS_DIR, ON_SCREENSHOT_DIR.
'use strict';

const {describe, test, before, after, afterEach} = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const env = process.env;
const kSkip = 77;

if (!env.ON_TEST_DB_HOST || !env.ON_TEST_DB_PORT) {
  console.log('skipped: no test database (run through scripts/run-tests)');
  process.exit(kSkip);
}
for (const name of ['ON_BINARY', 'ON_NODE_MODULES']) {
  if (!env[name]) {
    console.error(`${name} is not set; run this test through CTest`);
    process.exit(2);
  }
}
const kChromium = env.ON_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(kChromium)) {
  console.error(`${kChromium} not found: install Debian's chromium (scripts/install-deps --test)`);
  process.exit(2);
}
const {chromium} = require(path.join(env.ON_NODE_MODULES, 'playwright-core'));

const kSalt = 'qa7nrk291_';
const kPassword = 'browser-pass-1';
const kNewPassword = 'changed-pass-2';
const kSender = 'shop@example.com';
const kWait = 15000;  // bound of every wait for a page, toast or request
const kDesktop = {width: 1280, height: 800};
const kPhone = {width: 375, height: 812};
const kSuppliers = [
  {id: 1, name: '青山茶行', account: 'qingshan', notify_email: 'tea@example.com'},
  {id: 2, name: '北岸文具', account: 'beian', notify_email: ''},
];

const md5 = (text) => crypto.createHash('md5').update(text, 'utf8').digest('hex');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const artifacts = env.ON_ARTIFACTS_DIR || path.join(os.tmpdir(), 'order-notifier-browser');
const screenshots = env.ON_SCREENSHOT_DIR || path.join(artifacts, 'screenshots');
fs.mkdirSync(artifacts, {recursive: true});
fs.mkdirSync(screenshots, {recursive: true});

// ---- Peers: database, SMTP sink, the service ----------------------------------------

function FreePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

function CanConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({host: '127.0.0.1', port});
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

function HttpStatus(url) {
  return new Promise((resolve) => {
    const request = http.get(url, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    request.setTimeout(1000, () => request.destroy());
    request.on('error', () => resolve(0));
  });
}

async function WaitUntil(what, pred, child) {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (child && child.exitCode !== null) throw new Error(`${what}: the process exited with ${child.exitCode}`);
    if (await pred()) return;
    await sleep(50);
  }
  throw new Error(`${what}: not ready after 15 s`);
}

// A test CA and a certificate for 127.0.0.1 signed by it, made with the openssl tool.
function MakeCertificates(dir) {
  const run = (args) => {
    const result = childProcess.spawnSync('openssl', args, {cwd: dir, encoding: 'utf8', timeout: 30000});
    if (result.error) throw result.error;
    if (result.status !== 0) throw new Error(`openssl ${args[0]} failed: ${result.stderr}`);
  };
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=browser test CA']);
  run(['req', ...ec, '-keyout', 'robot.key', '-out', 'robot.csr', '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(path.join(dir, 'robot.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  run(['x509', '-req', '-in', 'robot.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'robot.pem', '-days', '2', '-extfile', 'robot.ext']);
  return {ca: path.join(dir, 'ca.pem'), key: path.join(dir, 'robot.key'), cert: path.join(dir, 'robot.pem')};
}

// A WeCom group robot over HTTPS: the key kRobotKey is a robot, any other key an invalid URL.
const kRobotKey = 'good-robot-key';
class FakeRobot {
  constructor(tls) {
    this.requests = [];
    this.server = https.createServer({key: fs.readFileSync(tls.key), cert: fs.readFileSync(tls.cert)}, (req, res) => {
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () => {
        const url = new URL(req.url, 'https://127.0.0.1');
        const body = Buffer.concat(chunks).toString('utf8');
        this.requests.push({path: url.pathname, key: url.searchParams.get('key'), body});
        res.setHeader('Content-Type', 'application/json');
        res.end(url.searchParams.get('key') === kRobotKey ? '{"errcode":0,"errmsg":"ok"}' :
          '{"errcode":93000,"errmsg":"invalid webhook url"}');
      });
    });
  }

  Listen(port) {
    return new Promise((resolve, reject) => {
      this.server.on('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
  }

  Close() {
    this.server.close();
    this.server.closeAllConnections();
  }
}

// Runs SQL with the mariadb client as the test server's user; returns the rows as text.
function Sql(sql, database) {
  const args = ['--no-defaults', '-h', env.ON_TEST_DB_HOST, '-P', env.ON_TEST_DB_PORT,
    '-u', env.ON_TEST_DB_USER || 'root', '--batch', '--skip-column-names', '--default-character-set=utf8mb4'];
  if (database) args.push(database);
  const result = childProcess.spawnSync('mariadb', args, {
    input: sql,
    encoding: 'utf8',
    timeout: 30000,
    env: {...env, MYSQL_PWD: env.ON_TEST_DB_PASSWORD || ''},
  });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`mariadb failed (${result.status}): ${result.stderr}`);
  return result.stdout;
}

// The tables and columns the service reads, as a shop has them.
function ShopSchema() {
  const rows = kSuppliers.map((s) => `(${s.id}, '${s.name}', '${s.account}', '${s.notify_email}')`).join(', ');
  return `
CREATE TABLE \`order\` (
  id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY,
  substation_id bigint NOT NULL DEFAULT 0, goods_id bigint NOT NULL DEFAULT 0,
  customer_id bigint NOT NULL DEFAULT 0, amount decimal(10,2) NOT NULL DEFAULT 0,
  buy_number bigint NOT NULL DEFAULT 1, buy_params text NOT NULL DEFAULT '[]',
  is_docking_site tinyint NOT NULL DEFAULT 0, callback_order_id varchar(64) NOT NULL DEFAULT '',
  callback_error_msg varchar(255) NOT NULL DEFAULT ''
) DEFAULT CHARSET=utf8mb4;
CREATE TABLE goods (
  id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, type_id bigint NOT NULL DEFAULT 0,
  is_docking_site tinyint NOT NULL DEFAULT 0, name varchar(255) NOT NULL DEFAULT ''
) DEFAULT CHARSET=utf8mb4;
CREATE TABLE supplier_account (
  id bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY, name varchar(64) NOT NULL DEFAULT '',
  account varchar(64) NOT NULL DEFAULT '', notify_email varchar(255) NOT NULL DEFAULT ''
) DEFAULT CHARSET=utf8mb4;
INSERT INTO supplier_account (id, name, account, notify_email) VALUES ${rows};
`;
}

const yamlText = (s) => `'${String(s).replace(/'/g, "''")}'`;

class Stack {
  async Start() {
    this.dir = fs.mkdtempSync(path.join(env.ON_TEST_TMP || os.tmpdir(), 'browser-'));
    this.children = [];

    this.dbName = `browser_${process.pid}_${crypto.randomBytes(4).toString('hex')}`;
    Sql(`CREATE DATABASE \`${this.dbName}\` CHARACTER SET utf8mb4;`);
    Sql(ShopSchema(), this.dbName);

    this.smtpPort = await FreePort();
    this.maildir = path.join(this.dir, 'mail');
    const smtp = this.Spawn('smtp', '/usr/bin/python3',
      ['-m', 'aiosmtpd', '-n', '-l', `127.0.0.1:${this.smtpPort}`, '-c', 'aiosmtpd.handlers.Mailbox', this.maildir],
      this.dir);
    await WaitUntil('SMTP sink', () => CanConnect(this.smtpPort), smtp);

    this.httpPort = await FreePort();
    this.base = `http://127.0.0.1:${this.httpPort}`;
    this.configPath = path.join(this.dir, 'config.yaml');
    fs.writeFileSync(this.configPath, [
      'server:',
      `    port: ${this.httpPort}`,
      'database:',
      `    servername: ${yamlText(`${env.ON_TEST_DB_HOST}:${env.ON_TEST_DB_PORT}`)}`,
      `    username: ${yamlText(env.ON_TEST_DB_USER || 'root')}`,
      `    password: ${yamlText(env.ON_TEST_DB_PASSWORD || '')}`,
      `    dbname: ${yamlText(this.dbName)}`,
      '    maxopen: 0',
      '    maxidle: 0',
      'email:',
      "    host: '127.0.0.1'",
      `    port: ${this.smtpPort}`,
      "    username: ''",
      "    password: ''",
      "    from: ''",
      'notify:',
      '    sysOpen: false',
      '    zhanzhangOpen: false',
      "    zhanzhangEmail: ''",
      '    supplierOpen: false',
      '    sleep: 30',
      '    zhanzhangNotifyType: 1',
      'admin:',
      `    password: ${md5(kSalt + kPassword)}`,
      '',
    ].join('\n'), {mode: 0o600});
    this.tls = MakeCertificates(this.dir);
    this.robot = new FakeRobot(this.tls);
    this.robotPort = await FreePort();
    await this.robot.Listen(this.robotPort);
    this.service = this.Spawn('service', env.ON_BINARY, [], this.dir, {SSL_CERT_FILE: this.tls.ca});
    await WaitUntil('service', async () => (await HttpStatus(`${this.base}/login`)) === 200, this.service);

    this.browser = await chromium.launch({
      executablePath: kChromium,
      headless: true,
      timeout: 60000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic', '--no-first-run',
        // Every name but the loopback one stays unresolved: the browser reaches nothing else.
        '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost'],
    });
  }

  Spawn(name, file, args, cwd, extraEnv = {}) {
    const out = fs.openSync(path.join(artifacts, `${name}.out.log`), 'w');
    const err = fs.openSync(path.join(artifacts, `${name}.err.log`), 'w');
    const child = childProcess.spawn(file, args, {cwd, stdio: ['ignore', out, err], env: {...env, ...extraEnv}});
    fs.closeSync(out);
    fs.closeSync(err);
    child.on('error', () => {});
    this.children.push(child);
    return child;
  }

  // Synchronous, so that it also runs from a signal handler.
  KillChildren() {
    for (const child of this.children || []) {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          child.kill('SIGKILL');
        } catch (e) {
          // already gone
        }
      }
    }
  }

  async Stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.robot) this.robot.Close();
    this.KillChildren();
    if (this.dbName) {
      try {
        Sql(`DROP DATABASE IF EXISTS \`${this.dbName}\`;`);
      } catch (e) {
        console.error(`could not drop ${this.dbName}: ${e.message}`);
      }
    }
    if (this.dir) fs.rmSync(this.dir, {recursive: true, force: true});
  }

  Config() {
    return fs.readFileSync(this.configPath, 'utf8');
  }

  Mails() {
    const dir = path.join(this.maildir, 'new');
    if (!fs.existsSync(dir)) return [];
    return fs.readdirSync(dir).map((name) => fs.readFileSync(path.join(dir, name), 'utf8'));
  }

  // Runs SQL on the service's notification journal once the service has created it.
  async Journal(sql) {
    const file = path.join(this.dir, 'order-notifier.db');
    await WaitUntil('the notification journal', () => fs.existsSync(file), this.service);
    const result = childProcess.spawnSync('sqlite3', ['-batch', '-bail', '-cmd', '.timeout 5000', file], {
      input: sql,
      encoding: 'utf8',
      timeout: 30000,
    });
    if (result.error) throw result.error;
    if (result.status !== 0) throw new Error(`sqlite3 failed (${result.status}): ${result.stderr}`);
    return result.stdout;
  }

  SupplierEmails() {
    return Sql('SELECT id, notify_email FROM supplier_account ORDER BY id;', this.dbName)
      .replace(/\n$/, '').split('\n').map((line) => line.split('\t'));
  }
}

// ---- Page helpers ---------------------------------------------------------------------

const stack = new Stack();
let pageProblems = [];

// Toasts are reported by the page itself as they appear, so that one shown just before
// the page moves on (登录成功, 未登录) is not missed.
function WatchToasts() {
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1 || !node.classList.contains('el-message')) continue;
        const type = (node.className.match(/el-message--(\w+)/) || [])[1] || '';
        const content = node.querySelector('.el-message__content');
        window.reportToast(type, content ? content.textContent.trim() : '');
      }
    }
  }).observe(document, {childList: true, subtree: true});
}

// A page in a context of its own; script errors and console errors are kept for the
// check after each test.
async function NewPage(viewport = kDesktop) {
  const context = await stack.browser.newContext({viewport, locale: 'zh-CN'});
  const toasts = [];
  await context.exposeBinding('reportToast', (source, type, text) => toasts.push({type, text}));
  await context.addInitScript(WatchToasts);
  const page = await context.newPage();
  page.toasts = toasts;
  page.loads = 0;
  page.setDefaultTimeout(kWait);
  page.on('load', () => page.loads++);
  page.on('pageerror', (e) => pageProblems.push(`page error: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !/favicon\.ico$/.test(msg.location().url || '')) {
      pageProblems.push(`console error: ${msg.text()}`);
    }
  });
  return page;
}

// `what` may be a function, to describe the state at the time of failure.
async function Until(what, pred) {
  const deadline = Date.now() + kWait;
  while (!(await pred())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(20);
  }
}

// Waits for a toast of `type` ("success" or "error") whose text is `text` (or matches
// it, for a RegExp) and takes it off the page's list.
async function Toast(page, type, text) {
  const matches = (t) => t.type === type && (text instanceof RegExp ? text.test(t.text) : t.text === text);
  await Until(() => `the ${type} toast "${text}" (seen: ${JSON.stringify(page.toasts)})`,
    () => page.toasts.some(matches));
  page.toasts.splice(page.toasts.findIndex(matches), 1);
}

const Exact = (text) => new RegExp(`^\\s*${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`);

async function CloseToasts(page) {
  await page.evaluate(() => window.ELEMENT.Message.closeAll());
  await page.locator('.el-message').first().waitFor({state: 'detached'});
}

const PathOf = (request) => new URL(request.url()).pathname;

// Runs `action` and returns the API request that it sends to `apiPath`.
async function Sent(page, apiPath, action) {
  const [request] = await Promise.all([
    page.waitForRequest((r) => PathOf(r) === apiPath),
    action(),
  ]);
  return request;
}

async function Tab(page, label) {
  await page.locator('.el-tabs__item', {hasText: label}).click();
}

function Button(page, text) {
  return page.locator('.el-tab-pane:visible button', {hasText: Exact(text)});
}

// Waits for the switch to show `colour` (it fades from one to the other).
async function SwitchShows(page, name, colour) {
  const core = page.locator(`.${name} .el-switch__core`);
  let seen = '';
  await Until(() => `${name} to show ${colour} (shows ${seen})`, async () => {
    seen = await core.evaluate((e) => getComputedStyle(e).backgroundColor);
    return seen === colour;
  });
}

async function Login(page, password) {
  await page.goto(`${stack.base}/login`);
  await page.locator('input[type=password]').fill(password);
  await page.locator('button', {hasText: '登录'}).click();
}

async function Shoot(page, name) {
  await page.mouse.move(0, 0);
  if (await page.locator('.el-message').count()) await CloseToasts(page);
  await page.screenshot({path: path.join(screenshots, `${name}.png`), fullPage: true, animations: 'disabled'});
}

// ---- The tests -----------------------------------------------------------------------

process.on('SIGTERM', () => {
  stack.KillChildren();
  process.exit(143);
});
process.on('SIGINT', () => {
  stack.KillChildren();
  process.exit(130);
});

describe('console pages in Chromium', () => {
  let page;  // the site owner's logged-in page, shared by the tab tests in order

  before(async () => {
    await stack.Start();
  }, {timeout: 90000});

  after(async () => {
    await stack.Stop();
  });

  afterEach(() => {
    // The sandbox's report of a script it blocked is no problem but its work; Chromium may
    // deliver it late, once a later test runs, when a hidden frame is shown again or torn
    // down with its page. Whether a script ran is checked where a body is shown.
    const problems = pageProblems.filter((p) => !/^console error: Blocked script execution in 'about:(srcdoc|blank)'/.test(p));
    pageProblems = [];
    assert.deepEqual(problems, [], 'the pages ran without script or console errors');
  });

  test('the login page with an empty password sends nothing and shows both messages', async () => {
    const login = await NewPage();
    const sent = [];
    login.on('request', (r) => PathOf(r).startsWith('/api/') && sent.push(PathOf(r)));
    await login.goto(`${stack.base}/login`);
    assert.equal(await login.title(), '登录页面');
    assert.equal((await login.locator('h1').innerText()).trim(), '登录');
    assert.equal((await login.locator('.el-form-item__label').innerText()).trim(), '密码');
    assert.equal(await login.locator('input[type=password]').getAttribute('autocomplete'), 'off');
    await Shoot(login, 'login');

    await login.locator('button', {hasText: '登录'}).click();
    await Toast(login, 'error', '请确保各项不能为空');
    await login.locator('.el-form-item__error', {hasText: Exact('请输入密码')}).waitFor();
    assert.deepEqual(sent, []);
    assert.equal(new URL(login.url()).pathname, '/login');
    await login.context().close();
  });

  test('a wrong password is refused with the running count', async () => {
    const login = await NewPage();
    const request = await Sent(login, '/api/v1/login', () => Login(login, 'not-the-password'));
    assert.deepEqual(request.postDataJSON(), {password: 'not-the-password'});
    assert.equal(request.headers()['token'], undefined);
    await Toast(login, 'error', '密码错误，连续错误5次将被锁定，您已错误次数:1');
    assert.equal(await login.evaluate(() => localStorage.getItem('token_order')), null);
    assert.equal(new URL(login.url()).pathname, '/login');
    await login.context().close();
  });

  test('/admin without a token shows 未登录 and moves to /login', async () => {
    const guest = await NewPage();
    const configRequest = guest.waitForRequest((r) => PathOf(r) === '/api/v1/config/getConfig');
    const document = await guest.goto(`${stack.base}/admin`);
    // The server writes the status line, whatever the API says.
    assert.match(await document.text(), /<p class="db-status" style="color: rgb\(0, 255, 0\)">数据库连接成功<\/p>/);
    assert.equal((await configRequest).headers()['token'], undefined);
    await Toast(guest, 'error', '未登录');
    await guest.waitForURL(`${stack.base}/login`);
    await guest.context().close();
  });

  test('the right password stores the token and opens /admin', async () => {
    page = await NewPage();
    const configRequest = page.waitForRequest((r) => PathOf(r) === '/api/v1/config/getConfig');
    await Login(page, kPassword);
    await Toast(page, 'success', '登录成功');
    const request = await configRequest;
    await page.waitForURL(`${stack.base}/admin`);
    const token = md5(kSalt + kPassword);
    assert.equal(await page.evaluate(() => localStorage.getItem('token_order')), token);
    assert.equal(request.headers()['token'], token);
  });

  test('the database tab shows, checks and saves the connection', async () => {
    assert.equal(await page.title(), 'OrvaneTamsel订单通知');
    assert.equal((await page.locator('h1').innerText()).trim(), 'OrvaneTamsel订单通知');
    assert.deepEqual((await page.locator('.el-tabs__item').allInnerTexts()).map((t) => t.trim()),
      ['数据库配置', '邮箱密钥', '通知配置', '通知渠道', '登录密码', '通知记录']);
    const servername = `${env.ON_TEST_DB_HOST}:${env.ON_TEST_DB_PORT}`;
    await page.waitForFunction((s) => document.querySelector('#db-servername').value === s, servername);
    assert.equal(await page.inputValue('#db-username'), env.ON_TEST_DB_USER || 'root');
    assert.equal(await page.inputValue('#db-dbname'), stack.dbName);
    assert.equal(await page.getAttribute('#db-password', 'type'), 'password');
    assert.deepEqual(await page.locator('.el-tab-pane:visible label').allInnerTexts(),
      ['数据库服务器地址', '数据库用户名', '数据库密码', '数据库名称']);
    assert.equal(await page.getAttribute('#db-servername', 'placeholder'), '请输入数据库服务器地址');
    const status = page.locator('.db-status');
    assert.equal(await status.innerText(), '数据库连接成功');
    assert.equal(await status.evaluate((e) => getComputedStyle(e).color), 'rgb(0, 255, 0)');
    await Shoot(page, 'admin');

    // A missing field is refused and the page keeps what was typed.
    await page.fill('#db-dbname', '');
    await Button(page, '保存配置').click();
    await Toast(page, 'error', '请确保各项不能为空');
    assert.equal(await page.inputValue('#db-dbname'), '');

    // A server that cannot be reached is stored; the reloaded page shows the red line.
    const deadPort = await FreePort();
    await page.fill('#db-servername', `127.0.0.1:${deadPort}`);
    await page.fill('#db-dbname', stack.dbName);
    await Button(page, '保存配置').click();
    await Toast(page, 'error', /^数据库连接失败:./);
    await page.reload();
    assert.equal(await status.innerText(), '数据库连接失败');
    assert.equal(await status.evaluate((e) => getComputedStyle(e).color), 'rgb(255, 0, 0)');
    await page.waitForFunction((s) => document.querySelector('#db-servername').value === s, `127.0.0.1:${deadPort}`);

    // Saving the right server reloads the page with the green line.
    await page.fill('#db-servername', servername);
    const loads = page.loads;
    const request = await Sent(page, '/api/v1/config/saveDatabase', () => Button(page, '保存配置').click());
    assert.deepEqual(request.postDataJSON(), {
      servername, username: env.ON_TEST_DB_USER || 'root', password: env.ON_TEST_DB_PASSWORD || '',
      dbname: stack.dbName, maxopen: 0, maxidle: 0,
    });
    await Toast(page, 'success', '保存成功');
    await Until('the page to reload', () => page.loads > loads);
    assert.equal(await status.innerText(), '数据库连接成功');
    assert.match(stack.Config(), new RegExp(`servername: .?${servername}`));
  });

  test('the mail tab saves the account and sends a test mail to the sender', async () => {
    await Tab(page, '邮箱密钥');
    assert.deepEqual(await page.locator('.el-tab-pane:visible label').allInnerTexts(),
      ['SMTP服务器', 'SMTP端口', '用户名', '密码', '发信邮箱']);
    assert.equal(await page.inputValue('#email-host'), '127.0.0.1');
    assert.equal(await page.inputValue('#email-port'), String(stack.smtpPort));
    assert.equal(await page.getAttribute('#email-port', 'type'), 'number');
    assert.equal(await page.getAttribute('#email-password', 'type'), 'password');

    // An empty port posts null: the save keeps the stored port, the test mail is refused.
    await page.fill('#email-username', 'mailer');
    await page.fill('#email-password', 'mail-secret');
    await page.fill('#email-from', kSender);
    await page.fill('#email-port', '');
    let request = await Sent(page, '/api/v1/config/saveEmailKey', () => Button(page, '保存').click());
    assert.deepEqual(request.postDataJSON(),
      {host: '127.0.0.1', port: null, username: 'mailer', password: 'mail-secret', from: kSender});
    await Toast(page, 'success', '保存成功');
    assert.match(stack.Config(), new RegExp(`port: ${stack.smtpPort}\\n`));
    await Button(page, '测试').click();
    await Toast(page, 'error', '请确保各项不能为空');
    assert.deepEqual(stack.Mails(), []);

    await page.fill('#email-port', String(stack.smtpPort));
    request = await Sent(page, '/api/v1/config/testEmail', () => Button(page, '测试').click());
    assert.equal(request.postDataJSON().port, stack.smtpPort);
    await Toast(page, 'success', `已发送邮件至${kSender}`);
    const mails = stack.Mails();
    assert.equal(mails.length, 1);
    assert.match(mails[0], new RegExp(`^To: ${kSender}`, 'm'));
    assert.match(mails[0], new RegExp(`^From: ${kSender}`, 'm'));
  });

  test('the notification tab follows the switches and saves the supplier addresses', async () => {
    // Toasts stack down from the top: at desktop width the third lies over this tab. A
    // click there must reach the tab, also one pressed as the toast slides in (its
    // release then landed on the toast, the click on the page, and the tab never opened).
    const tab = page.locator('.el-tabs__item', {hasText: '通知配置'});
    await CloseToasts(page);
    for (const text of ['提示一', '提示二', '提示三']) {
      await page.evaluate((t) => {
        window.ELEMENT.Message({message: t, duration: 0});
      }, text);
      await page.locator('.el-message', {hasText: text}).waitFor();
    }
    const underToast = () => tab.evaluate((e) => {
      const r = e.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const covered = [...document.querySelectorAll('.el-message')].some((m) => {
        const b = m.getBoundingClientRect();
        return x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
      });
      return {covered, hitsTab: e.contains(document.elementFromPoint(x, y))};
    });
    await Until('a toast over the tab', async () => (await underToast()).covered);
    assert.deepEqual(await underToast(), {covered: true, hitsTab: true});
    const listed = Sent(page, '/api/v1/config/getSupplierAccount', () => tab.click());
    await (await listed).response();
    await CloseToasts(page);
    const sleepField = page.locator('#notify-sleep');
    const ownerEmail = page.locator('#notify-email');
    const table = page.locator('.supplier-block .el-table');
    const save = Button(page, '保存');

    // Everything but the master switch is hidden while it is off, yet still posted.
    assert.equal(await sleepField.count(), 0);
    assert.equal(await page.locator('.notify-zhanzhangopen').count(), 0);
    assert.equal(await table.count(), 0);
    await SwitchShows(page, 'notify-sysopen', 'rgb(255, 73, 73)');
    let request = await Sent(page, '/api/v1/config/saveNotify', () => save.click());
    assert.deepEqual(request.postDataJSON(), {
      notify: {sysOpen: false, zhanzhangOpen: false, zhanzhangEmail: '', supplierOpen: false, sleep: 30,
        zhanzhangNotifyType: 1},
      supplierAccount: kSuppliers,
    });
    await Toast(page, 'success', '保存成功');

    await page.locator('.notify-sysopen').click();
    await SwitchShows(page, 'notify-sysopen', 'rgb(19, 206, 102)');
    await sleepField.waitFor();
    assert.equal(await sleepField.getAttribute('placeholder'), '推荐为60');
    assert.equal(await ownerEmail.count(), 0);
    assert.equal(await table.count(), 0);
    assert.deepEqual(
      (await page.locator('#notify-type .el-radio').allInnerTexts()).map((t) => t.trim()),
      ['对接失败或站长自营订单(推荐)', '对接失败或站长自营或供货商自营订单', '全部订单']);
    await page.locator('.notify-zhanzhangopen').click();
    await ownerEmail.waitFor();
    await page.locator('.notify-supplieropen').click();
    await table.waitFor();
    await SwitchShows(page, 'notify-supplieropen', 'rgb(19, 206, 102)');
    assert.match(await page.locator('.supplier-block').innerText(), /供货商通知[\s\S]*如果不需要通知，直接删除邮箱即可/);
    assert.ok(await table.evaluate((e) => e.classList.contains('el-table--striped')));
    assert.deepEqual(
      (await table.locator('.el-table__header th').allInnerTexts()).map((t) => t.trim()),
      ['#', '名称', '账号', '邮箱']);
    const rows = table.locator('.el-table__body tr');
    assert.equal(await rows.count(), kSuppliers.length);
    assert.deepEqual((await rows.nth(0).locator('td').allInnerTexts()).slice(0, 3).map((t) => t.trim()),
      ['1', '青山茶行', 'qingshan']);
    const secondEmail = rows.nth(1).locator('input');
    assert.equal(await secondEmail.getAttribute('placeholder'), '请输入邮箱');

    // An empty interval posts null, which the server refuses.
    await sleepField.fill('');
    await save.click();
    await Toast(page, 'error', '频率不能小于10秒');
    assert.deepEqual(stack.SupplierEmails(), [['1', 'tea@example.com'], ['2', '']]);

    await sleepField.fill('60');
    await page.locator('#notify-type .el-radio', {hasText: '对接失败或站长自营或供货商自营订单'}).click();
    await ownerEmail.fill('owner@example.com');
    await secondEmail.fill('desk@example.com');
    await CloseToasts(page);
    request = await Sent(page, '/api/v1/config/saveNotify', () => save.click());
    assert.deepEqual(request.postDataJSON(), {
      notify: {sysOpen: true, zhanzhangOpen: true, zhanzhangEmail: 'owner@example.com', supplierOpen: true,
        sleep: 60, zhanzhangNotifyType: 2},
      supplierAccount: [kSuppliers[0], {...kSuppliers[1], notify_email: 'desk@example.com'}],
    });
    await Toast(page, 'success', '保存成功');
    assert.deepEqual(stack.SupplierEmails(), [['1', 'tea@example.com'], ['2', 'desk@example.com']]);
    assert.match(stack.Config(), /sleep: 60\n/);
    await Shoot(page, 'admin-notify');
  });

  test('the channels tab adds a robot from its pasted URL, tests it against the robot, edits, switches and removes it', async () => {
    const listed = Sent(page, '/api/v1/config/getChannels', () => Tab(page, '通知渠道'));
    await (await listed).response();
    await page.locator('.channel-empty', {hasText: '还没有通知渠道'}).waitFor();
    const dialog = page.locator('.channel-dialog .el-dialog');
    const cards = page.locator('.channel-card');

    // A new WeCom robot: the hint says where its messages are read; the whole robot URL is
    // pasted, and the test button sends through it before anything is saved.
    await Button(page, '添加渠道').click();
    await dialog.waitFor();
    assert.equal(await page.inputValue('#channel-type'), 'wecom');
    assert.match(await dialog.locator('.channel-hint').innerText(), /消息在企业微信 App 中查看，个人微信收不到/);
    assert.equal(await page.getAttribute('#channel-key', 'type'), 'password');
    const robotUrl = `https://127.0.0.1:${stack.robotPort}/cgi-bin/webhook/send?key=${kRobotKey}`;
    await page.fill('#channel-name', '店长群');
    await page.fill('#channel-key', robotUrl);
    let request = await Sent(page, '/api/v1/config/testChannel', () => dialog.locator('.channel-form-test').click());
    assert.deepEqual(request.postDataJSON(), {channel: {id: 0, type: 'wecom', name: '店长群', enabled: true,
      receives: 'summary', baseUrl: '', key: robotUrl, secret: '', chatId: '', proxy: ''}});
    await dialog.locator('.channel-form-reply.is-ok', {hasText: Exact('发送成功')}).waitFor();
    assert.equal(stack.robot.requests.length, 1);
    assert.equal(stack.robot.requests[0].path, '/cgi-bin/webhook/send');
    assert.equal(stack.robot.requests[0].key, kRobotKey);
    assert.deepEqual(JSON.parse(stack.robot.requests[0].body),
      {msgtype: 'markdown', markdown: {content: '测试消息：订单通知渠道已接通'}});
    await Shoot(page, 'admin-channel-dialog');

    request = await Sent(page, '/api/v1/config/saveChannels', () => dialog.locator('.channel-save').click());
    assert.equal(request.postDataJSON().channels.length, 1);
    await Toast(page, 'success', '保存成功');
    await dialog.waitFor({state: 'hidden'});
    await cards.first().waitFor();
    assert.equal((await cards.first().innerText()).replace(/\s+/g, ' ').trim(),
      '店长群 企业微信群机器人 接收站长的订单汇总 发送测试 编辑 删除');
    const stored = '\nchannels:\n    - id: 1\n      type: wecom\n      name: 店长群\n      enabled: true\n' +
      `      receives: summary\n      baseUrl: https://127.0.0.1:${stack.robotPort}\n      key: ${kRobotKey}\n`;
    assert.ok(stack.Config().endsWith(stored), stack.Config());

    // The card's test sends the mask, which stands for the stored key.
    request = await Sent(page, '/api/v1/config/testChannel', () => cards.first().locator('.channel-test').click());
    assert.equal(request.postDataJSON().channel.key, '********');
    await cards.first().locator('.channel-reply.is-ok', {hasText: Exact('发送成功')}).waitFor();
    assert.equal(stack.robot.requests.length, 2);
    assert.equal(stack.robot.requests[1].key, kRobotKey);
    await Shoot(page, 'admin-channels');

    // Editing: a wrong key gets the robot's own refusal; the mask put back keeps the key.
    await cards.first().locator('.channel-edit').click();
    await dialog.waitFor();
    assert.equal(await page.inputValue('#channel-key'), '********');
    assert.equal(await page.locator('#channel-type').isDisabled(), true);
    await page.fill('#channel-key', 'wrong-key');
    await dialog.locator('.channel-form-test').click();
    const refusal = '发送失败：wecom: 93000 invalid webhook url';
    await Toast(page, 'error', refusal);
    await dialog.locator('.channel-form-reply.is-failed', {hasText: Exact(refusal)}).waitFor();
    await page.fill('#channel-key', '********');
    await page.fill('#channel-name', '店长值班群');
    await dialog.locator('.channel-save').click();
    await Toast(page, 'success', '保存成功');
    await dialog.waitFor({state: 'hidden'});
    assert.match(stack.Config(), new RegExp(`name: 店长值班群\\n[^]*key: ${kRobotKey}\\n`));
    assert.equal(await cards.first().locator('.channel-name').innerText(), '店长值班群');

    // A channel without a required setting is refused and the dialog stays open.
    await Button(page, '添加渠道').click();
    await dialog.waitFor();
    await page.selectOption('#channel-type', 'telegram');
    await page.locator('#channel-chat').waitFor();
    await page.fill('#channel-name', 'TG');
    await page.fill('#channel-key', '123456:ABC-DEF');
    await dialog.locator('.channel-save').click();
    await Toast(page, 'error', '渠道“TG”：请填写 Chat ID（chatId）');
    assert.ok(await dialog.isVisible());
    assert.equal(await cards.count(), 1);
    await page.keyboard.press('Escape');
    await dialog.waitFor({state: 'hidden'});

    // The switch stores the whole list at once.
    request = await Sent(page, '/api/v1/config/saveChannels', () => cards.first().locator('.channel-enabled').click());
    assert.equal(request.postDataJSON().channels[0].enabled, false);
    assert.equal(request.postDataJSON().channels[0].key, '********');
    await Toast(page, 'success', '已关闭');
    assert.match(stack.Config(), /\n {6}enabled: false\n/);
    assert.match(stack.Config(), new RegExp(`key: ${kRobotKey}\\n`));
    await cards.first().locator('.channel-enabled').click();
    await Toast(page, 'success', '已开启');

    // At phone width the six tabs, the card and the dialog fit the screen.
    const phone = await NewPage(kPhone);
    await phone.goto(`${stack.base}/login`);
    await phone.evaluate((token) => localStorage.setItem('token_order', token), md5(kSalt + kPassword));
    await phone.goto(`${stack.base}/admin`);
    await Tab(phone, '通知渠道');
    const phoneCard = phone.locator('.channel-card').first();
    await phoneCard.waitFor();
    assert.equal(await phone.locator('.el-tabs__nav-wrap.is-scrollable').count(), 0, 'the tabs fit');
    const inView = async (locator, what) => {
      const box = await locator.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= kPhone.width, `${what} in view: ${JSON.stringify(box)}`);
    };
    for (const tab of await phone.locator('.el-tabs__item').all()) await inView(tab, await tab.innerText());
    for (const part of ['.channel-name', '.channel-type', '.channel-test', '.channel-edit', '.channel-remove']) {
      await inView(phoneCard.locator(part), part);
    }
    assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'no sideways page scroll');
    await phoneCard.locator('.channel-test').click();
    await phoneCard.locator('.channel-reply.is-ok', {hasText: Exact('发送成功')}).waitFor();
    await Shoot(phone, 'admin-channels-375');
    await phone.locator('.channel-add').click();
    const phoneDialog = phone.locator('.channel-dialog .el-dialog');
    await phoneDialog.waitFor();
    await phone.selectOption('#channel-type', 'webhook');
    assert.match(await phone.inputValue('#channel-secret'), /^whsec_[A-Za-z0-9+/]{32}$/);
    await inView(phoneDialog, 'the dialog');
    for (const part of ['#channel-url', '#channel-secret', '.channel-generate', '.channel-save']) {
      await inView(phoneDialog.locator(part), part);
    }
    await phone.context().close();

    // Removing asks first; the file then has no channels again.
    await cards.first().locator('.channel-remove').click();
    await page.locator('.el-message-box__btns button', {hasText: '删除'}).click();
    await Toast(page, 'success', '已删除');
    await page.locator('.channel-empty').waitFor();
    assert.ok(!stack.Config().includes('channels:'), stack.Config());
    assert.ok(!fs.readFileSync(path.join(artifacts, 'service.out.log'), 'utf8').includes(kRobotKey),
      'the robot key is in no console line');
  });

  test('the notification log lists, previews in a sandbox, resends and pages back', async () => {
    // Three mails recorded a minute ago: sent, failed, and pending with its retry a day away
    // (so the outbox leaves it alone). Ids from 101, so that older ones can follow.
    const t = Date.now() - 60000;
    const hostile = '<p id="hello">订单 7, 8</p><img src="data:," onerror="window.top.pwned = 1">' +
      '<script>document.body.setAttribute("data-ran", "1"); window.top.pwned = 1;</script>';
    const row = (id, kind, to, subject, body, ids, status, attempts, error, sent, next) =>
      `(${id}, ${t}, ${t}, '${kind}', '${to}', '${subject}', '${body.replace(/'/g, "''")}', '${ids}', ` +
      `'${status}', ${attempts}, '${error}', ${sent}, ${next})`;
    await stack.Journal(`INSERT INTO mails (id, created_at, queued_at, kind, recipient, subject, body, order_ids,
        status, attempts, last_error, sent_at, next_attempt_at) VALUES
      ${row(101, 'owner', 'owner@example.com', '站长订单通知', '<p>订单 7</p>', '7', 'sent', 1, '', t + 2000, 'NULL')},
      ${row(102, 'supplier', 'tea@example.com', '供货商订单通知', hostile, '7,8', 'failed', 9,
        '535 authentication failed', 'NULL', 'NULL')},
      ${row(103, 'owner', 'owner@example.com', '站长订单通知', '<p>订单 9</p>', '9', 'pending', 1,
        'connection refused', 'NULL', Date.now() + 86400000)};`);

    const listed = Sent(page, '/api/v1/notify/log', () => Tab(page, '通知记录'));
    assert.equal(new URL((await listed).url()).search, '?limit=50');
    const table = page.locator('.log-table');
    const rows = table.locator('.el-table__body tr');
    await Until('three rows', async () => (await rows.count()) === 3);
    assert.deepEqual(
      (await table.locator('.el-table__header th').allInnerTexts()).map((x) => x.trim()),
      ['时间', '收件人', '类型', '订单号', '状态', '次数', '最后错误', '操作']);
    const cells = async (i) => (await rows.nth(i).locator('td').allInnerTexts()).map((x) => x.trim());
    const time = new Date(t);
    const pad = (n) => String(n).padStart(2, '0');
    const shown = `${time.getFullYear()}-${pad(time.getMonth() + 1)}-${pad(time.getDate())}\n` +
      `${pad(time.getHours())}:${pad(time.getMinutes())}:${pad(time.getSeconds())}`;
    assert.deepEqual(await cells(0), [shown, 'owner@example.com', '站长', '9', '待重试', '1', 'connection refused', '预览 重发']);
    assert.deepEqual(await cells(1),
      [shown, 'tea@example.com', '供货商', '7, 8', '失败', '9', '535 authentication failed', '预览 重发']);
    assert.deepEqual(await cells(2), [shown, 'owner@example.com', '站长', '7', '已发送', '1', '', '预览 重发']);
    const tagClass = (i) => rows.nth(i).locator('.el-tag').getAttribute('class');
    assert.match(await tagClass(0), /el-tag--warning/);
    assert.match(await tagClass(1), /el-tag--danger/);
    assert.match(await tagClass(2), /el-tag--success/);
    assert.equal((await page.locator('.log-summary').innerText()).replace(/\s+/g, ''), '待重试1·失败1');
    // On the desktop every column is in view, the buttons included.
    const wrapper = table.locator('.el-table__body-wrapper');
    assert.ok(await wrapper.evaluate((e) => e.scrollWidth <= e.clientWidth), 'the table fits the card');
    assert.equal(await page.locator('.log-card').count(), 0);
    await Shoot(page, 'admin-log');

    // The body is shown, but nothing in it runs: not in the frame, not in the console.
    await rows.nth(1).locator('.log-preview').click();
    const frame = page.locator('.log-frame');
    await frame.waitFor();
    assert.equal(await frame.getAttribute('sandbox'), '');
    assert.equal(await frame.getAttribute('srcdoc'), hostile);
    const inner = page.frameLocator('.log-frame');
    assert.equal(await inner.locator('#hello').innerText(), '订单 7, 8');
    // Chromium reports the blocked script; the report is expected here and nowhere else.
    const blocked = (p) => /^console error: Blocked script execution in 'about:(srcdoc|blank)'/.test(p);
    await Until('the report of the blocked script', () => pageProblems.some(blocked));
    assert.equal(await inner.locator('body').getAttribute('data-ran'), null);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await frame.evaluate((f) => {
      try {
        return f.contentDocument === null ? 'opaque' : 'same origin';
      } catch (e) {
        return 'opaque';
      }
    }), 'opaque');
    await page.keyboard.press('Escape');
    await frame.waitFor({state: 'hidden'});

    // Resending the failed mail queues it at once.
    const resend = await Sent(page, '/api/v1/notify/resend', () => rows.nth(1).locator('.log-resend').click());
    assert.deepEqual(resend.postDataJSON(), {id: 102});
    await Toast(page, 'success', '已加入发送队列');
    assert.equal((await rows.nth(1).locator('.el-tag').innerText()).trim(), '待重试');
    assert.equal(await rows.nth(1).locator('.log-resend').count(), 1);  // a pending mail may be tried now
    assert.equal((await page.locator('.log-summary').innerText()).replace(/\s+/g, ''), '待重试2·失败0');

    // The outbox sends it at once to the sink; a refresh then shows it sent.
    await Until('the resent mail at the SMTP sink', () => stack.Mails().some((m) => /^To: tea@example\.com/m.test(m)));
    const refresh = page.locator('.log-refresh');
    await Until('the resent mail shown as sent', async () => {
      await (await Sent(page, '/api/v1/notify/log', () => refresh.click())).response();
      await page.waitForFunction(() => !document.querySelector('.log-refresh.is-loading'));
      return (await rows.nth(1).locator('.el-tag').innerText()).trim() === '已发送';
    });
    // The server takes mail again, so the mail waiting for its retry a day away goes out now.
    await Until('the waiting mail sent at once after the resend went through', async () => {
      await (await Sent(page, '/api/v1/notify/log', () => refresh.click())).response();
      await page.waitForFunction(() => !document.querySelector('.log-refresh.is-loading'));
      return (await rows.nth(0).locator('.el-tag').innerText()).trim() === '已发送';
    });

    // At phone width the page does not scroll sideways: the five tabs fit, and each mail is a
    // card with its status, order ids and buttons in view; a resend works there too. A
    // recipient too long for a line (here only) wraps, in its card and in the preview's title.
    const longTo = 'north.shore.stationery.orders@example.com';
    await stack.Journal(`INSERT INTO mails (id, created_at, queued_at, kind, recipient, subject, body, order_ids,
        status, attempts, last_error, sent_at, next_attempt_at) VALUES
      ${row(104, 'supplier', longTo, '供货商订单通知', '<p>订单 10</p>', '10', 'failed', 9, 'timed out', 'NULL', 'NULL')};`);
    const phone = await NewPage(kPhone);
    await phone.goto(`${stack.base}/login`);
    await phone.evaluate((token) => localStorage.setItem('token_order', token), md5(kSalt + kPassword));
    await phone.goto(`${stack.base}/admin`);
    await Tab(phone, '通知记录');
    const cards = phone.locator('.log-card');
    await cards.nth(3).waitFor();
    assert.equal(await cards.count(), 4);
    assert.equal(await phone.locator('.log-table').count(), 0);
    assert.equal(await phone.locator('.el-tabs__nav-wrap.is-scrollable').count(), 0, 'the tabs fit');
    assert.ok(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'no sideways page scroll');
    const inView = async (locator, what) => {
      const box = await locator.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= kPhone.width, `${what} in view: ${JSON.stringify(box)}`);
    };
    for (let i = 0; i < 4; i++) {
      for (const part of ['.el-tag', '.log-card-to', '.log-card-ids', '.log-preview']) {
        await inView(cards.nth(i).locator(part), `card ${i} ${part}`);
      }
    }
    const cardText = async (i) => (await cards.nth(i).innerText()).replace(/\s+/g, ' ').trim();
    const when = shown.replace('\n', ' ');
    assert.equal(await cardText(0), `失败 供货商 预览 重发 ${longTo} 订单号 10 时间 ${when} 次数 9 最后错误 timed out`);
    assert.equal(await cardText(1), `已发送 站长 预览 重发 owner@example.com 订单号 9 时间 ${when} 次数 2 ` +
      '最后错误 connection refused');
    assert.equal(await cardText(2), `已发送 供货商 预览 重发 tea@example.com 订单号 7, 8 时间 ${when} 次数 1 ` +
      '最后错误 535 authentication failed');
    await Shoot(phone, 'admin-log-375');

    // The preview fits the screen, its title wrapped before the close button.
    await cards.nth(0).locator('.log-preview').click();
    await phone.locator('.log-frame').waitFor();
    const dialog = await phone.locator('.log-dialog .el-dialog').boundingBox();
    assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= kPhone.width, 'the preview fits the screen');
    const title = await phone.locator('.log-dialog .el-dialog__title').boundingBox();
    const close = await phone.locator('.log-dialog .el-dialog__headerbtn').boundingBox();
    assert.ok(title.x + title.width <= close.x,
      `the title ${JSON.stringify(title)} ends before the close button ${JSON.stringify(close)}`);
    await phone.keyboard.press('Escape');
    await phone.locator('.log-frame').waitFor({state: 'hidden'});

    const sentCard = cards.nth(3);
    await inView(sentCard.locator('.log-resend'), 'the resend button');
    const phoneResend = await Sent(phone, '/api/v1/notify/resend', () => sentCard.locator('.log-resend').click());
    assert.deepEqual(phoneResend.postDataJSON(), {id: 101});
    await Toast(phone, 'success', '已加入发送队列');
    assert.equal((await sentCard.locator('.el-tag').innerText()).trim(), '待重试');
    assert.equal(await sentCard.locator('.log-resend').count(), 1);  // a pending mail may be tried now
    assert.equal((await phone.locator('.log-summary').innerText()).replace(/\s+/g, ''), '待重试1·失败1');
    await phone.context().close();
    await stack.Journal('DELETE FROM mails WHERE id = 104;');

    // A robot message folded into a catch-up summary is listed as merged, saying into which.
    await stack.Journal(`INSERT INTO mails (id, created_at, queued_at, kind, recipient, subject, body, order_ids,
        status, attempts, last_error, sent_at, next_attempt_at, channel_id, channel) VALUES
      (105, ${t}, ${t}, 'owner', 'wecom', '【小店】新订单 #11 ¥1.00', '订单 #11', '11', 'merged', 0,
        'merged into #106', NULL, NULL, 7, '店长群');`);
    await (await Sent(page, '/api/v1/notify/log', () => page.locator('.log-refresh').click())).response();
    await Until('the merged message listed', async () =>
      (await rows.nth(0).locator('.el-tag').innerText()).trim() === '已合并');
    assert.match(await tagClass(0), /el-tag--info/);
    assert.deepEqual((await cells(0)).slice(3, 7), ['11', '已合并', '0', 'merged into #106']);
    await stack.Journal('DELETE FROM mails WHERE id = 105;');

    // Older entries come page by page, below the id of the last one shown.
    const fillers = [];
    for (let id = 1; id <= 60; id++) {
      fillers.push(row(id, 'owner', 'owner@example.com', '站长订单通知', '<p></p>', String(id), 'sent', 1, '', t, 'NULL'));
    }
    await stack.Journal(`INSERT INTO mails (id, created_at, queued_at, kind, recipient, subject, body, order_ids,
        status, attempts, last_error, sent_at, next_attempt_at) VALUES ${fillers.join(',\n')};`);
    await (await Sent(page, '/api/v1/notify/log', () => page.locator('.log-refresh').click())).response();
    await Until('fifty rows', async () => (await rows.count()) === 50);
    const more = page.locator('.log-more button');
    const older = await Sent(page, '/api/v1/notify/log', () => more.click());
    assert.equal(new URL(older.url()).search, '?limit=50&before=14');
    await Until('all 63 rows', async () => (await rows.count()) === 63);
    assert.equal((await cells(62))[3], '1');
    await more.waitFor({state: 'detached'});
    pageProblems = pageProblems.filter((p) => !blocked(p));
  });

  test('the screenshots at phone width show the same pages', async () => {
    const phone = await NewPage(kPhone);
    await phone.goto(`${stack.base}/login`);
    await phone.locator('h1').waitFor();
    await Shoot(phone, 'login-375');
    await phone.evaluate((token) => localStorage.setItem('token_order', token), md5(kSalt + kPassword));
    await phone.goto(`${stack.base}/admin`);
    await phone.waitForFunction(() => document.querySelector('#db-dbname').value !== '');
    await Shoot(phone, 'admin-375');
    await Tab(phone, '通知配置');
    await phone.locator('.supplier-block .el-table__body tr').nth(1).waitFor();
    await Shoot(phone, 'admin-notify-375');
    // The card keeps 20 px around it and inside on a narrow screen.
    const box = await phone.locator('#app').boundingBox();
    assert.equal(box.x, 20);
    assert.equal(box.width, kPhone.width - 40);
    assert.equal(await phone.locator('#app').evaluate((e) => getComputedStyle(e).paddingLeft), '20px');
    await phone.context().close();
  });

  test('a password change leads back to the login page, where the new one works', async () => {
    await Tab(page, '登录密码');
    assert.deepEqual(await page.locator('.el-tab-pane:visible label').allInnerTexts(), ['登录密码']);
    assert.equal(await page.inputValue('#admin-password'), '');
    assert.equal(await page.getAttribute('#admin-password', 'placeholder'), '请输入登录密码');
    await page.fill('#admin-password', kNewPassword);
    const request = await Sent(page, '/api/v1/config/saveLoginPass', () => Button(page, '保存').click());
    assert.deepEqual(request.postDataJSON(), {password: kNewPassword});
    await Toast(page, 'success', '保存成功');
    await Toast(page, 'error', '未登录');
    await page.waitForURL(`${stack.base}/login`);
    assert.match(stack.Config(), new RegExp(`password: .?${md5(kSalt + kNewPassword)}`));

    await Login(page, kNewPassword);
    await Toast(page, 'success', '登录成功');
    await page.waitForURL(`${stack.base}/admin`);
    assert.equal(await page.evaluate(() => localStorage.getItem('token_order')), md5(kSalt + kNewPassword));
    await page.context().close();
  });

  test('at phone width the mail style is saved, a real order previewed in a sandbox and test-sent', async () => {
    // No quotes or backslashes, so that the JSON goes into the SQL text as it is.
    const hostile = '<img src=x onerror=window.top.pwned=1><script>window.top.pwned=1</script>';
    Sql(`INSERT INTO goods (id, type_id, is_docking_site, name) VALUES (31, 1, 2, '西湖龙井<b>特级</b>');
      INSERT INTO \`order\` (id, goods_id, customer_id, amount, buy_number, buy_params, is_docking_site) VALUES
      (501, 31, 9, 1234.5, 2, '${JSON.stringify([{name: hostile, value: 'v'}]).replace(/'/g, "''")}', 2);`,
    stack.dbName);
    const phone = await NewPage(kPhone);
    await phone.goto(`${stack.base}/login`);
    await phone.evaluate((token) => localStorage.setItem('token_order', token), md5(kSalt + kNewPassword));
    await phone.goto(`${stack.base}/admin`);
    const loaded = Sent(phone, '/api/v1/config/getMail', () => Tab(phone, '通知配置'));
    await (await loaded).response();

    await phone.locator('.mail-subjects').click();
    await phone.fill('#mail-shop', '我的小店');
    await phone.locator('.mail-layout .el-radio', {hasText: '表格'}).click();
    await phone.locator('.mail-columns .el-checkbox', {hasText: '金额'}).click();
    let request = await Sent(phone, '/api/v1/config/saveMail', () => phone.locator('.mail-save').click());
    assert.deepEqual(request.postDataJSON(),
      {tellingSubjects: true, shopName: '我的小店', layout: 'table', supplierColumns: 'time,goods,quantity,params,docking',
        digest: false, digestHour: 8, digestSuppliers: false});
    await Toast(phone, 'success', '保存成功');
    assert.match(stack.Config(), /\nmail:\n {4}tellingSubjects: true\n {4}shopName: 我的小店\n {4}layout: table\n/);

    // The newest order, in the sandboxed frame: shown, nothing in it runs.
    request = await Sent(phone, '/api/v1/config/previewMail', () => phone.locator('.mail-preview').click());
    assert.deepEqual(request.postDataJSON(), {orderId: 0, to: ''});
    const frame = phone.locator('.log-frame');
    await frame.waitFor();
    assert.equal(await frame.getAttribute('sandbox'), '');
    assert.match(await frame.getAttribute('srcdoc'), /^<!DOCTYPE html>/);
    const inner = phone.frameLocator('.log-frame');
    await inner.locator('text=合计 1 笔').waitFor();
    const shown = await inner.locator('body').innerText();
    assert.match(shown, /西湖龙井<b>特级<\/b>/);
    assert.match(shown, /<script>window\.top\.pwned=1<\/script>:v/);
    assert.equal(await inner.locator('img').count(), 0);
    assert.equal(await phone.evaluate(() => window.pwned), undefined);
    // The mail fits the frame at this width: nothing to scroll sideways.
    const fits = await inner.locator('body').evaluate((b) => b.scrollWidth <= b.clientWidth);
    assert.ok(fits, 'the mail fits the frame');
    assert.match(await phone.locator('.log-dialog .el-dialog__title').innerText(),
      /^【我的小店】新订单 #501 ¥1,234.50 → owner@example.com$/);
    await phone.locator('.log-dialog .el-dialog').screenshot(
      {path: path.join(screenshots, 'admin-mail-preview-375.png'), animations: 'disabled'});
    await phone.locator('.log-dialog .el-dialog__headerbtn').click();
    const items = phone.locator('.mail-preview-item');
    assert.deepEqual((await items.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()),
      ['站长：【我的小店】新订单 #501 ¥1,234.50 查看', '供货商：【我的小店】青山茶行 新订单 #501 查看']);

    // The test send: both mails, to the test address only, in the designed form.
    await phone.fill('#mail-preview-to', 'preview@example.com');
    request = await Sent(phone, '/api/v1/config/previewMail', () => phone.locator('.mail-test-send').click());
    assert.deepEqual(request.postDataJSON(), {orderId: 0, to: 'preview@example.com'});
    await Toast(phone, 'success', '已发送 2 封测试邮件至preview@example.com');
    const sent = stack.Mails().filter((m) => /^To: preview@example\.com/m.test(m));
    assert.equal(sent.length, 2);
    for (const mail of sent) {
      assert.match(mail, /^Message-ID: <[^>]+@example\.com>/m);
      assert.match(mail, /^Content-Type: multipart\/alternative;\s+boundary=/m);
    }
    await phone.context().close();
  });
});
