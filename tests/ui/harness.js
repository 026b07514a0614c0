'use strict';

// Shared fixture of the page tests: the page served over HTTP under the
// shell's content-security policy, Debian's chromium driven by playwright-core,
// and a command bridge stub whose answers the tests script.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const assert = require('node:assert/strict');
const { after, before } = require('node:test');
const { chromium } = require('playwright-core');

const UI_DIR = path.resolve(__dirname, '..', '..', 'ui');
const SHOTS_DIR = path.resolve(process.env.KAVLION_UI_SHOTS || path.join(__dirname, 'out'));

// The shell serves every asset under this policy and adds the hash of app.js
// to its script sources.
const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data:";

const ASSETS = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/styles.css': 'text/css; charset=utf-8',
};

function servedPolicy() {
  const script = fs.readFileSync(path.join(UI_DIR, 'app.js'));
  const hash = crypto.createHash('sha256').update(script).digest('base64');
  return POLICY.replace("script-src 'self'", `script-src 'self' 'sha256-${hash}'`);
}

function startServer() {
  const policy = servedPolicy();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const key = url.pathname === '/' ? '/index.html' : url.pathname;
    if (key === '/favicon.ico') {
      // The browser asks for it on its own; the shell has none to serve either.
      res.writeHead(204);
      res.end();
      return;
    }
    if (req.method !== 'GET' || !Object.hasOwn(ASSETS, key)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': ASSETS[key],
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    res.end(fs.readFileSync(path.join(UI_DIR, key.slice(1))));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/index.html`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// playwright-core gives every launch a new, empty profile folder of its own
// and removes it when the browser closes.
function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KAVLION_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let nextId = 1;

function makeRule(overrides = {}) {
  const n = nextId++;
  const id = `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
  return {
    id,
    name: `规则 ${n}`,
    protocol: 'TCP',
    listen: `0.0.0.0:${8000 + n}`,
    target: `127.0.0.1:${9000 + n}`,
    enabled: true,
    status: 'stopped',
    error: null,
    ...overrides,
    stats: {
      active_conns: 0,
      total_conns: 0,
      bytes_in: 0,
      bytes_out: 0,
      last_error: null,
      ...(overrides.stats || {}),
    },
  };
}

function makeSnapshot(rules = [], overrides = {}) {
  return {
    rules,
    service_status: 'NotInstalled',
    service_active: false,
    is_admin: false,
    config_dir: 'C:\\Program Files\\Kavlion',
    ...overrides,
  };
}

// The native side as the page sees it: records every call and answers from
// the current snapshot and log, unless a test put a handler in place.
class Bridge {
  constructor() {
    this.calls = [];
    this.handlers = {};
    this.snapshot = makeSnapshot();
    this.logs = [];
  }

  on(command, handler) {
    this.handlers[command] = handler;
  }

  off(command) {
    delete this.handlers[command];
  }

  commands() {
    return this.calls.map((c) => c.command);
  }

  named(command) {
    return this.calls.filter((c) => c.command === command);
  }

  reset() {
    this.calls = [];
  }

  answer(command, args) {
    if (this.handlers[command]) return this.handlers[command](args);
    switch (command) {
      case 'app_snapshot':
        return this.snapshot;
      case 'app_logs':
        return this.logs;
      case 'clear_logs':
        this.logs = [];
        return null;
      case 'refresh_service_status':
      case 'service_action':
        return this.snapshot.service_status;
      case 'save_rule':
        return makeRule({ ...args.input, id: args.input.id || '00000000-0000-4000-8000-ffffffffffff' });
      default:
        return null;
    }
  }

  // The real bridge rejects with the command's error text, a plain string.
  async dispatch(command, args) {
    this.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
    try {
      return { ok: true, value: (await this.answer(command, args)) ?? null };
    } catch (err) {
      return { ok: false, error: typeof err === 'string' ? err : err.message };
    }
  }
}

// Runs in the page before app.js. Besides the bridge it counts the calls in
// flight, so a test can wait until the page has dealt with every answer, and
// records policy violations.
function pageInit() {
  window.__kv = { inflight: 0, violations: [] };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__kv.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  if (new URLSearchParams(location.search).has('nobridge')) return;
  const host = window.__kvHost;
  window.kavlion = {
    invoke(command, args) {
      window.__kv.inflight += 1;
      return host(command, args).then(
        (reply) => {
          window.__kv.inflight -= 1;
          if (reply.ok) return reply.value;
          throw reply.error;
        },
        (err) => {
          window.__kv.inflight -= 1;
          throw err;
        },
      );
    },
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One page in a context of its own. The page's clock is installed and paused,
// so nothing is polled unless a test moves the time on.
async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1180, height: 720 },
  });
  const bridge = new Bridge();
  if (options.snapshot) bridge.snapshot = options.snapshot;
  if (options.logs) bridge.logs = options.logs;
  if (options.setup) options.setup(bridge);
  const problems = [];
  await context.exposeFunction('__kvHost', (command, args) => bridge.dispatch(command, args));
  await context.addInitScript(pageInit);
  await context.clock.install({ time: 0 });
  await context.clock.pauseAt(1000);
  const page = await context.newPage();
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  await page.goto(options.bridgeless ? `${url}?nobridge` : url);

  const ui = {
    page,
    context,
    bridge,
    problems,
    // Waits until no command is in flight and the page has handled every answer.
    async idle(timeoutMs = 5000) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const inflight = await page.evaluate(() => window.__kv.inflight);
        if (inflight === 0) return;
        if (Date.now() > until) throw new Error(`${inflight} command(s) still in flight`);
        await sleep(5);
      }
    },
    // Moves the page's clock on and lets the polls it triggers settle.
    async tick(ms) {
      await page.clock.runFor(ms);
      await ui.idle();
    },
    async render(snapshot) {
      bridge.snapshot = snapshot;
      await ui.tick(1000);
    },
    text: (selector) => page.locator(selector).innerText(),
    visible: (selector) => page.locator(selector).isVisible(),
    classes: (selector) =>
      page.locator(selector).evaluate((el) => Array.from(el.classList)),
    async close() {
      const violations = await page.evaluate(() => window.__kv.violations).catch(() => []);
      await context.close();
      return [...problems, ...violations.map((v) => `policy violation: ${v}`)];
    },
  };
  if (!options.holdStart) await ui.idle();
  return ui;
}

// Retries an assertion until it passes or the time is up; the page's own
// clock is paused, so this waits in real time on this side only.
async function eventually(check, timeoutMs = 3000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > until) throw err;
      await sleep(10);
    }
  }
}

// One server and one browser for a test file, a fresh context for each test.
// closePage() fails the test when the page raised a script error, logged a
// console error or violated the content-security policy.
function pageSuite() {
  let server;
  let browser;
  let current = null;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await current?.close();
    await browser?.close();
    await server?.close();
  });
  return {
    async open(options) {
      await current?.close();
      current = await openPage(browser, server.url, options);
      return current;
    },
    async closePage() {
      const problems = await current.close();
      current = null;
      assert.deepEqual(problems, []);
    },
  };
}

function row(n) {
  return `#rule-table tr:nth-child(${n})`;
}

// The rule table as text, one array of cells a row; the button cell lists its buttons.
function rowTexts(page) {
  return page.$$eval('#rule-table tr', (rows) =>
    rows.map((r) =>
      Array.from(r.cells, (c) => {
        const buttons = c.querySelectorAll('button');
        if (buttons.length) return Array.from(buttons, (b) => b.textContent).join(' ');
        return c.innerText.replace(/\s+/g, ' ').trim();
      }),
    ),
  );
}

module.exports = {
  pageSuite,
  row,
  rowTexts,
  SHOTS_DIR,
  UI_DIR,
  POLICY,
  deferred,
  eventually,
  launchBrowser,
  makeRule,
  makeSnapshot,
  openPage,
  startServer,
};
