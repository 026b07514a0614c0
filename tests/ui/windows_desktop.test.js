'use strict';

// The Windows build's desktop program under Wine, its page driven by this machine's Chromium
// through the page server: a rule is added, started, carries traffic through the Windows build,
// is stopped and deleted; then the tray's two items. Runs when KAVLION_WINDOWS_BUILD names the
// Windows build folder (scripts/test sets it), and is skipped otherwise; once more, under Wine's
// heap checks, against the optimised program that KAVLION_WINDOWS_RELEASE_PROGRAM names (the one
// users run), with the test build's helpers and prefix.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { SHOTS_DIR, eventually, launchBrowser, row, rowTexts } = require('./harness');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD = process.env.KAVLION_WINDOWS_BUILD ? path.resolve(process.env.KAVLION_WINDOWS_BUILD) : '';
const PROGRAM = BUILD && path.join(BUILD, 'src', 'app', 'kavlion.exe');
const HELPERS = BUILD && path.join(BUILD, 'tests', 'webshell');
const WINE_RUN = path.join(ROOT, 'tests', 'webshell', 'wine-xvfb-run');
const RELEASE = process.env.KAVLION_WINDOWS_RELEASE_PROGRAM ? path.resolve(process.env.KAVLION_WINDOWS_RELEASE_PROGRAM) : '';

const windowsPath = (p) => `Z:${p.replace(/\//g, '\\')}`;

function wineEnv(record, heapChecks = false) {
  return {
    ...process.env,
    WINEPREFIX: path.join(BUILD, 'wineprefix'),
    // With the heap checks a freed or overrun block is reported where it is touched.
    WINEDEBUG: heapChecks ? '-all,warn+heap' : '-all',
    KAVLION_BROWSER: `"${windowsPath(path.join(HELPERS, 'fake_browser.exe'))}"`,
    KAVLION_TEST_BROWSER_RECORD: windowsPath(record),
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Sends one message through the forwarded port and reads the echo back; bounded in time.
function roundTrip(port, message) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = '';
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no echo within 10 s (got ${JSON.stringify(received)})`));
    }, 10_000);
    socket.on('connect', () => socket.write(message));
    socket.on('data', (chunk) => {
      received += chunk;
      if (received.length >= message.length) {
        clearTimeout(timer);
        socket.end();
        resolve(received);
      }
    });
    socket.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

function recordedLines(record) {
  try {
    return fs.readFileSync(record, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

const rulesFile = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'rules.json'), 'utf8'));

function desktopUnderWine(title, exe, { shot, heapChecks }) {
  const present = BUILD && exe && fs.existsSync(exe);
  describe(title, { skip: !present && 'no Windows build given', timeout: 300_000 }, () => {
    let dir;
    let record;
    let program;
    let exited;
    let echo;
    let echoPort;
    let browser;
    let page;

    before(async () => {
      dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavlion-windows-'));
      record = path.join(dir, 'browser.txt');
      // A copy of its own, so its rules file beside it is the test's alone.
      fs.copyFileSync(exe, path.join(dir, 'kavlion.exe'));
      program = spawn(WINE_RUN, [path.join(dir, 'kavlion.exe')], {
        env: wineEnv(record, heapChecks),
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let stderr = '';
      program.stderr.on('data', (chunk) => {
        stderr += chunk;
      });
      exited = new Promise((resolve) => program.on('exit', (code) => resolve({ code, stderr })));

      echo = net.createServer((socket) => socket.pipe(socket));
      await new Promise((resolve) => echo.listen(0, '127.0.0.1', resolve));
      echoPort = echo.address().port;
      browser = await launchBrowser();
    });

    after(async () => {
      await browser?.close();
      await new Promise((resolve) => (echo ? echo.close(resolve) : resolve()));
      if (program && program.exitCode === null) {
        program.kill('SIGTERM');
        await exited;
      }
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    });

    test('the page adds, starts, forwards through, stops and deletes a rule', async () => {
      const url = await eventually(() => {
        const lines = recordedLines(record);
        assert.equal(lines.length, 1, 'the program asked for its window');
        return lines[0].split(' ').pop();
      }, 60_000);
      assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/index\.html$/);

      const context = await browser.newContext({ viewport: { width: 1180, height: 720 } });
      page = await context.newPage();
      const problems = [];
      page.on('pageerror', (err) => problems.push(err.message));
      page.on('dialog', (dialog) => dialog.accept());
      await page.goto(url);
      await eventually(async () => {
        assert.equal(await page.locator('#rule-summary').textContent(), '0 条规则正在运行 · 0 条已保存');
      }, 20_000);

      const listenPort = await freePort();
      await page.click('#add-rule');
      await page.fill('#field-name', 'wine 转发');
      await page.fill('#field-listen', `127.0.0.1:${listenPort}`);
      await page.fill('#field-target', `127.0.0.1:${echoPort}`);
      await page.click('#rule-form button[type="submit"]');
      await eventually(async () => {
        const rows = await rowTexts(page);
        assert.equal(rows.length, 1);
        assert.ok(rows[0].some((cell) => cell.includes('wine 转发')), JSON.stringify(rows));
      }, 10_000);
      const saved = rulesFile(dir);
      assert.equal(saved.length, 1);
      assert.deepEqual(
        { name: saved[0].name, protocol: saved[0].protocol, listen: saved[0].listen, target: saved[0].target, enabled: saved[0].enabled },
        { name: 'wine 转发', protocol: 'Tcp', listen: `127.0.0.1:${listenPort}`, target: `127.0.0.1:${echoPort}`, enabled: false },
      );

      await page.click(`${row(1)} [data-action="toggle"]`);
      await eventually(async () => {
        const rows = await rowTexts(page);
        assert.ok(rows[0].some((cell) => cell.includes('运行中')), JSON.stringify(rows));
      }, 15_000);
      const message = 'through the Windows build 你好';
      assert.equal(await roundTrip(listenPort, message), message);
      await eventually(async () => {
        assert.notEqual(await page.locator('#stat-traffic').textContent(), '0 B');
      }, 10_000);
      fs.mkdirSync(SHOTS_DIR, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS_DIR, shot) });

      await page.click(`${row(1)} [data-action="toggle"]`);
      await eventually(async () => {
        const rows = await rowTexts(page);
        assert.ok(rows[0].some((cell) => cell.includes('已停止')), JSON.stringify(rows));
      }, 15_000);
      await page.click(`${row(1)} [data-action="delete"]`);
      await eventually(async () => {
        assert.equal((await rowTexts(page)).length, 0);
      }, 10_000);
      assert.deepEqual(rulesFile(dir), []);
      assert.deepEqual(problems, []);
      await context.close();
    });

    test('the tray: 显示窗口 asks for the window again, 退出 ends with exit code 0', async () => {
      const click = (item) =>
        spawnSync(WINE_RUN, [path.join(HELPERS, 'tray_click.exe'), String(item)], {
          env: wineEnv(record),
          timeout: 60_000,
        }).status;
      assert.equal(click(1), 0);
      const lines = await eventually(() => {
        const seen = recordedLines(record);
        assert.equal(seen.length, 2);
        return seen;
      }, 20_000);
      assert.equal(lines[1], lines[0], 'the same page address again');

      assert.equal(click(2), 0);
      const timeout = new Promise((resolve) => setTimeout(() => resolve({ code: 'still running' }), 30_000));
      const { code, stderr } = await Promise.race([exited, timeout]);
      assert.equal(code, 0, stderr);
      assert.doesNotMatch(stderr, /:heap:|wine: Unhandled/);
    });
  });
}

desktopUnderWine('the Windows build under Wine', PROGRAM, { shot: 'windows-build-page.png', heapChecks: false });
desktopUnderWine('the optimised Windows program under Wine', RELEASE, { shot: 'windows-release-page.png', heapChecks: true });
