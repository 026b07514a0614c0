'use strict';

// Layout as measured in the browser at the window's starting and minimum
// sizes; screenshots of both are written for a person to review.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const { SHOTS_DIR, launchBrowser, makeRule, makeSnapshot, openPage, startServer } = require('./harness');

const LOG_LINES = Array.from(
  { length: 60 },
  (_, i) => `2025-03-01T08:00:${String(i).padStart(2, '0')}.123456Z  INFO 规则 web 已启动，监听 0.0.0.0:${8000 + i}`,
);

function sampleRules() {
  return [
    makeRule({ name: 'Web 前端', status: 'running', listen: '0.0.0.0:8080', target: '127.0.0.1:3000', stats: { active_conns: 3, total_conns: 128, bytes_in: 5_432_100, bytes_out: 812_345 } }),
    makeRule({ name: 'DNS 转发', protocol: 'UDP', status: 'restarting', listen: '127.0.0.1:5353', target: '10.0.0.53:53', enabled: false, stats: { active_conns: 1, total_conns: 14, bytes_in: 20_480, bytes_out: 4_096 } }),
    makeRule({ name: '数据库主库（只读）', protocol: 'TCP+UDP', status: 'failed', error: 'TCP bind 0.0.0.0:5432 failed', listen: '0.0.0.0:5432', target: 'db01.lan:5432' }),
    makeRule({ name: '远程桌面', status: 'stopped', listen: '0.0.0.0:13389', target: 'desktop-01:3389', enabled: false }),
  ];
}

let server;
let browser;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  fs.mkdirSync(SHOTS_DIR, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function measure(page) {
  return page.evaluate(() => {
    const rect = (el) => el.getBoundingClientRect();
    const cards = Array.from(document.querySelectorAll('.stat-card'), rect);
    const wrap = document.querySelector('.table-wrap');
    const table = document.querySelector('.rule-table');
    const root = document.scrollingElement;
    return {
      sidebar: rect(document.querySelector('.sidebar')).width,
      cardColumns: new Set(cards.map((r) => Math.round(r.left))).size,
      cardRows: new Set(cards.map((r) => Math.round(r.top))).size,
      tableWidth: rect(table).width,
      wrapWidth: wrap.clientWidth,
      wrapScrolls: wrap.scrollWidth > wrap.clientWidth,
      documentScrolls: root.scrollWidth > root.clientWidth || root.scrollHeight > root.clientHeight,
    };
  });
}

async function logMeasure(page) {
  return page.evaluate(() => {
    const area = document.getElementById('log-content');
    const work = document.querySelector('.workarea');
    return {
      height: area.getBoundingClientRect().height,
      workScrolls: work.scrollHeight > work.clientHeight,
    };
  });
}

async function serviceColumns(page) {
  return page.$$eval('.service-grid > .panel', (panels) =>
    new Set(panels.map((p) => Math.round(p.getBoundingClientRect().top))).size === 1 ? 2 : 1,
  );
}

const SIZES = [
  { width: 1180, height: 720, cardColumns: 4, tableScrolls: false, logHeight: 583, serviceColumns: 2 },
  { width: 980, height: 600, cardColumns: 2, tableScrolls: true, logHeight: 463, serviceColumns: 1 },
];

describe('layout', { timeout: 60_000 }, () => {
  for (const size of SIZES) {
    test(`${size.width} x ${size.height}`, async () => {
      const viewport = { width: size.width, height: size.height };
      const ui = await openPage(browser, server.url, {
        viewport,
        snapshot: makeSnapshot(sampleRules(), { config_dir: 'C:\\Program Files\\Kavlion', is_admin: true }),
        logs: LOG_LINES,
      });
      const { page } = ui;
      const tag = `${size.width}x${size.height}`;

      const m = await measure(page);
      assert.equal(m.sidebar, 202);
      assert.equal(m.cardColumns, size.cardColumns);
      assert.equal(m.cardRows, 4 / size.cardColumns);
      assert.equal(m.documentScrolls, false, 'the document itself never scrolls');
      if (size.tableScrolls) {
        assert.equal(m.tableWidth, 890, 'the table keeps its minimum width');
        assert.equal(m.wrapScrolls, true, 'its wrapper scrolls sideways');
        assert.ok(m.wrapWidth < 890);
      } else {
        assert.equal(m.wrapScrolls, false, 'the table fits its panel');
        assert.equal(m.tableWidth, m.wrapWidth);
      }
      await page.screenshot({ path: path.join(SHOTS_DIR, `rules-${tag}.png`) });

      await page.click('.nav-item[data-page="logs"]');
      await ui.idle();
      const logs = await logMeasure(page);
      assert.equal(logs.height, size.logHeight);
      assert.equal(logs.workScrolls, false, 'the logs view fits the window');
      await page.screenshot({ path: path.join(SHOTS_DIR, `logs-${tag}.png`) });

      await page.click('.nav-item[data-page="service"]');
      assert.equal(await serviceColumns(page), size.serviceColumns);
      await page.screenshot({ path: path.join(SHOTS_DIR, `service-${tag}.png`) });

      await page.click('.nav-item[data-page="rules"]');
      await page.click('#rule-table tr:nth-child(3) [data-action="edit"]');
      const card = await page.$eval('.modal-card', (el) => el.getBoundingClientRect().width);
      assert.equal(card, 580);
      await page.screenshot({ path: path.join(SHOTS_DIR, `dialog-${tag}.png`) });
      await page.click('#cancel-modal');

      await ui.render(makeSnapshot([], { service_status: 'Running', service_active: true }));
      // Clicking the edit button scrolled the narrow table sideways; start the picture from the left.
      await page.$eval('.table-wrap', (el) => {
        el.scrollLeft = 0;
      });
      await page.screenshot({ path: path.join(SHOTS_DIR, `empty-service-active-${tag}.png`) });

      assert.deepEqual(await ui.close(), []);
    });
  }

  test('the break point lies at 1050 px and the log area never drops below 340 px', async () => {
    const cases = [
      [{ width: 1050, height: 600 }, 2, 1, 463],
      [{ width: 1051, height: 600 }, 4, 2, 463],
      [{ width: 980, height: 420 }, 2, 1, 340],
    ];
    for (const [viewport, cards, service, logHeight] of cases) {
      const ui = await openPage(browser, server.url, { viewport, snapshot: makeSnapshot(sampleRules()) });
      const label = `${viewport.width} x ${viewport.height}`;
      assert.equal((await measure(ui.page)).cardColumns, cards, label);
      await ui.page.click('.nav-item[data-page="service"]');
      assert.equal(await serviceColumns(ui.page), service, label);
      await ui.page.click('.nav-item[data-page="logs"]');
      await ui.idle();
      assert.equal((await logMeasure(ui.page)).height, logHeight, label);
      assert.deepEqual(await ui.close(), []);
    }
  });
});
