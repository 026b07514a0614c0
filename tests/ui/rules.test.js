'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test } = require('node:test');

const { UI_DIR, deferred, eventually, makeRule, makeSnapshot, pageSuite, row, rowTexts } = require('./harness');

const { open, closePage } = pageSuite();

const NASTY = `<img src=x id=pwned> & "quoted" 'single'`;

describe('page at load', { timeout: 60_000 }, () => {
  test('shows every initial text before the first snapshot arrives', async () => {
    const held = deferred();
    const ui = await open({
      holdStart: true,
      setup: (b) => b.on('app_snapshot', () => held.promise),
    });
    const { page, bridge, text, visible } = ui;
    await eventually(() => assert.deepEqual(bridge.commands(), ['app_snapshot']));

    assert.equal(await page.title(), 'Kavlion');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    const initial = {
      '#engine-text': '本地引擎已就绪',
      '#rule-summary': '正在读取规则…',
      '#service-status': '正在查询…',
      '#service-description': '读取 Windows 服务状态',
      '#config-dir': '—',
      '#admin-status': '—',
      '#stat-total': '0',
      '#stat-running': '0',
      '#stat-connections': '0',
      '#stat-traffic': '0 B',
      '#log-content': '暂无日志',
      '#modal-title': '新增规则',
      '#filter-count': '',
      '#rule-table': '',
    };
    for (const [selector, expected] of Object.entries(initial)) {
      assert.equal(await page.locator(selector).textContent(), expected, selector);
    }
    assert.equal(await page.getAttribute('#rule-filter', 'placeholder'), '搜索名称、端口或目标地址');
    assert.equal(await page.inputValue('#field-listen'), '0.0.0.0:8080');
    assert.equal(await page.inputValue('#field-target'), '127.0.0.1:80');

    assert.equal(await visible('#page-rules'), true);
    assert.equal(await visible('#page-logs'), false);
    assert.equal(await visible('#page-service'), false);
    assert.deepEqual(
      await page.$$eval('.nav-item', (items) => items.map((i) => [i.dataset.page, i.classList.contains('active')])),
      [['rules', true], ['logs', false], ['service', false]],
    );
    for (const hidden of ['#service-warning', '#empty-rules', '#rule-modal', '#form-error', '#toast']) {
      assert.equal(await visible(hidden), false, hidden);
    }
    assert.equal(await text('#add-rule'), '＋ 新增规则');

    held.resolve(makeSnapshot([]));
    await ui.idle();
    assert.equal(await text('#rule-summary'), '0 条规则正在运行 · 0 条已保存');
    assert.equal(await visible('#empty-rules'), true);
    await closePage();
  });

  test('the page carries no inline script and no inline event handler', async () => {
    const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
    assert.match(html, /<script src="app.js" defer><\/script>/);

    const rules = [makeRule({ name: NASTY, status: 'failed', error: NASTY })];
    const ui = await open({ snapshot: makeSnapshot(rules) });
    const { page } = ui;
    const found = await page.evaluate(() => ({
      inlineScripts: document.querySelectorAll('script:not([src])').length,
      handlers: Array.from(document.querySelectorAll('*')).flatMap((el) =>
        el.getAttributeNames().filter((n) => n.startsWith('on')).map((n) => `${el.tagName} ${n}`),
      ),
    }));
    assert.deepEqual(found, { inlineScripts: 0, handlers: [] });

    // The policy is in force: an inline script added now is refused.
    const refused = await page.evaluate(async () => {
      // The page's timers are paused; the violation event comes from a real task.
      const reported = new Promise((resolve) =>
        document.addEventListener('securitypolicyviolation', resolve, { once: true }),
      );
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.append(script);
      await reported;
      const seen = window.__kv.violations.splice(0);
      return { ran: window.__inlineRan === true, seen };
    });
    assert.equal(refused.ran, false);
    assert.deepEqual(refused.seen, ['script-src-elem inline']);
    ui.problems.length = 0; // the console's report of that refusal
    await closePage();
  });

  test('without the command bridge every poll shows the error toast and nothing else works', async () => {
    const ui = await open({ bridgeless: true });
    const { page, text, visible, tick } = ui;
    assert.equal(await visible('#toast'), true);
    assert.deepEqual(await ui.classes('#toast'), ['toast', 'error']);
    const message = await text('#toast');
    assert.match(message, /命令桥接口未加载/);

    await tick(3500);
    assert.equal(await visible('#toast'), true, 'the next poll shows it again');
    await page.click('#start-all');
    assert.equal(await text('#toast'), message);
    assert.equal(await text('#rule-summary'), '正在读取规则…');
    await closePage();
  });
});

describe('rule table', { timeout: 60_000 }, () => {
  test('formatBytes shows bytes with one decimal from KB upwards', async () => {
    const cases = [
      [0, '0 B'],
      [undefined, '0 B'],
      [512, '512 B'],
      [1023, '1023 B'],
      [1024, '1.0 KB'],
      [1536, '1.5 KB'],
      [1048575, '1024.0 KB'],
      [1048576, '1.0 MB'],
      [1073741824, '1.0 GB'],
      [1024 ** 4, '1024.0 GB'],
    ];
    const rules = cases.map(([bytes]) => makeRule({ stats: { bytes_in: bytes, bytes_out: bytes } }));
    const ui = await open({ snapshot: makeSnapshot(rules) });
    const { page } = ui;
    const traffic = await page.$$eval('#rule-table td.traffic', (cells) =>
      cells.map((c) => Array.from(c.children, (d) => d.textContent)),
    );
    assert.deepEqual(
      traffic,
      cases.map(([, shown]) => [`↓ ${shown}`, `↑ ${shown}`]),
    );

    // A rule without stats counts as zero everywhere.
    const bare = makeRule();
    delete bare.stats;
    await ui.render(makeSnapshot([bare]));
    assert.deepEqual((await rowTexts(page))[0].slice(5, 7), ['0 / 0', '↓ 0 B ↑ 0 B']);
    assert.equal(await ui.text('#stat-traffic'), '0 B');
    await closePage();
  });

  test('totals, status words, toggle buttons and cells follow the snapshot', async () => {
    const rules = [
      makeRule({ name: 'web', status: 'running', stats: { active_conns: 3, total_conns: 120, bytes_in: 1000, bytes_out: 24 } }),
      makeRule({ name: 'dns', protocol: 'UDP', status: 'restarting', enabled: false, stats: { active_conns: 2, total_conns: 7, bytes_in: 512, bytes_out: 0 } }),
      makeRule({ name: 'db', protocol: 'TCP+UDP', status: 'failed', error: 'TCP bind 0.0.0.0:5432 failed' }),
      makeRule({ name: 'idle', status: 'stopped' }),
      makeRule({ name: 'odd', status: 'paused' }),
    ];
    const ui = await open({ snapshot: makeSnapshot(rules) });
    const { page, text } = ui;

    assert.equal(await text('#stat-total'), '5');
    assert.equal(await text('#stat-running'), '1', 'restarting does not count as running');
    assert.equal(await text('#stat-connections'), '5');
    assert.equal(await text('#stat-traffic'), '1.5 KB');
    assert.equal(await text('#rule-summary'), '1 条规则正在运行 · 5 条已保存');

    const cells = await rowTexts(page);
    assert.deepEqual(cells[0], ['运行中', 'web', 'TCP', rules[0].listen, rules[0].target, '3 / 120', '↓ 1000 B ↑ 24 B', '是', '停止 编辑 删除']);
    assert.deepEqual(cells.map((c) => [c[0], c[8]]), [
      ['运行中', '停止 编辑 删除'],
      ['启动中', '停止 编辑 删除'],
      ['失败', '启动 编辑 删除'],
      ['已停止', '启动 编辑 删除'],
      ['paused', '启动 编辑 删除'],
    ]);
    const details = await page.$$eval('#rule-table tr', (trs) =>
      trs.map((tr) => ({
        status: tr.querySelector('.status').className,
        tip: tr.querySelector('.status').getAttribute('title'),
        toggle: tr.querySelector('[data-action="toggle"]').className,
        auto: tr.cells[7].firstElementChild.className,
        ids: Array.from(tr.querySelectorAll('button'), (b) => `${b.dataset.action}:${b.dataset.id}`),
      })),
    );
    assert.deepEqual(details.map((d) => d.status), ['status running', 'status restarting', 'status failed', 'status stopped', 'status']);
    assert.deepEqual(details.map((d) => d.tip), [null, null, 'TCP bind 0.0.0.0:5432 failed', null, null]);
    assert.deepEqual(details.map((d) => d.toggle), ['row-btn stop', 'row-btn stop', 'row-btn run', 'row-btn run', 'row-btn run']);
    assert.deepEqual(details.map((d) => d.auto), ['auto', 'auto off', 'auto', 'auto', 'auto']);
    assert.deepEqual(details[2].ids, ['toggle', 'edit', 'delete'].map((a) => `${a}:${rules[2].id}`));
    // The dot is green when running, amber when restarting and grey for every other status;
    // a failed rule's word stays red.
    const looks = await page.$$eval('#rule-table .status', (badges) =>
      badges.map((b) => [getComputedStyle(b).color, getComputedStyle(b, '::before').backgroundColor]),
    );
    const [plain, grey] = ['rgb(93, 102, 120)', 'rgb(152, 161, 178)'];
    assert.deepEqual(looks, [
      ['rgb(8, 125, 80)', 'rgb(23, 165, 107)'],
      ['rgb(154, 103, 0)', 'rgb(229, 163, 29)'],
      ['rgb(214, 69, 69)', grey],
      [plain, grey],
      [plain, grey],
    ]);
    await closePage();
  });

  test('toggle asks for the opposite of active, toasts and fetches a new snapshot', async () => {
    const rules = [
      makeRule({ status: 'running' }),
      makeRule({ status: 'restarting' }),
      makeRule({ status: 'failed', error: 'x' }),
    ];
    const ui = await open({ snapshot: makeSnapshot(rules) });
    const { page, bridge, text } = ui;
    const expectations = [
      [1, false, '规则已停止'],
      [2, false, '规则已停止'],
      [3, true, '正在启动规则'],
    ];
    for (const [n, running, toast] of expectations) {
      bridge.reset();
      await page.click(`${row(n)} [data-action="toggle"]`);
      await ui.idle();
      assert.deepEqual(bridge.calls, [
        { command: 'set_rule_running', args: { id: rules[n - 1].id, running } },
        { command: 'app_snapshot', args: {} },
      ]);
      assert.equal(await text('#toast'), toast);
    }

    bridge.reset();
    bridge.on('set_rule_running', () => {
      throw 'Windows 服务正在运行，请先停止服务再操作本地转发规则';
    });
    await page.click(`${row(3)} [data-action="toggle"]`);
    await ui.idle();
    assert.deepEqual(bridge.commands(), ['set_rule_running'], 'no snapshot after a failure');
    assert.equal(await text('#toast'), 'Windows 服务正在运行，请先停止服务再操作本地转发规则');
    assert.deepEqual(await ui.classes('#toast'), ['toast', 'error']);
    await closePage();
  });

  test('a row button still works when a poll with new counters lands between press and release', async () => {
    const rule = makeRule({ status: 'running', stats: { bytes_in: 1 } });
    const ui = await open({ snapshot: makeSnapshot([rule]) });
    const { page, bridge } = ui;
    const box = await page.locator(`${row(1)} [data-action="toggle"]`).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await ui.render(makeSnapshot([{ ...rule, stats: { ...rule.stats, bytes_in: 5000 } }]));
    await page.mouse.up();
    await ui.idle();
    assert.equal(bridge.named('set_rule_running').length, 1);
    await closePage();
  });

  test('filter: trimmed, lower case, counted, and an empty table without the empty state', async () => {
    const rules = [
      makeRule({ name: 'Alpha', protocol: 'TCP+UDP', listen: '0.0.0.0:7000' }),
      makeRule({ name: 'beta', protocol: 'TCP', target: 'db.internal:5432' }),
      makeRule({ name: 'Gamma', protocol: 'TCP+UDP' }),
      makeRule({ name: 'delta', protocol: 'UDP' }),
    ];
    const ui = await open({ snapshot: makeSnapshot(rules) });
    const { page, text, visible } = ui;
    const names = async () => (await rowTexts(page)).map((c) => c[1]);
    const cases = [
      ['  TCP+udp  ', ['Alpha', 'Gamma'], '2 / 4 条'],
      ['both', [], '0 / 4 条'],
      [':7000', ['Alpha'], '1 / 4 条'],
      ['DB.INTERNAL', ['beta'], '1 / 4 条'],
      ['   ', ['Alpha', 'beta', 'Gamma', 'delta'], ''],
      ['', ['Alpha', 'beta', 'Gamma', 'delta'], ''],
    ];
    for (const [filter, shown, countText] of cases) {
      await page.fill('#rule-filter', filter);
      assert.deepEqual(await names(), shown, JSON.stringify(filter));
      assert.equal(await text('#filter-count'), countText, JSON.stringify(filter));
      assert.equal(await visible('#empty-rules'), false);
    }

    // The filter stays in force across polls, and totals ignore it.
    await page.fill('#rule-filter', 'gamma');
    await ui.render(makeSnapshot(rules));
    assert.deepEqual(await names(), ['Gamma']);
    assert.equal(await text('#stat-total'), '4');

    // Deleting the last rule shows the empty state under the heading row.
    await page.fill('#rule-filter', '');
    await ui.render(makeSnapshot([]));
    assert.equal(await visible('#empty-rules'), true);
    assert.equal(await visible('.rule-table thead'), true);
    assert.equal(await page.locator('#rule-table tr').count(), 0);
    await closePage();
  });

  test('names, targets, errors and toasts show < > & " \' literally', async () => {
    const rule = makeRule({ name: NASTY, target: `${NASTY}:80`, status: 'failed', error: NASTY });
    const ui = await open({ snapshot: makeSnapshot([rule]) });
    const { page, bridge, text } = ui;
    assert.equal(await page.locator('#pwned').count(), 0, 'no markup came from the data');
    const shown = await page.$eval(row(1), (tr) => ({
      status: tr.querySelector('.status').getAttribute('title'),
      name: tr.querySelector('.rule-name').textContent,
      nameTip: tr.querySelector('.rule-name').getAttribute('title'),
      target: tr.cells[4].textContent,
    }));
    assert.deepEqual(shown, { status: NASTY, name: NASTY, nameTip: NASTY, target: `${NASTY}:80` });

    bridge.on('set_rule_running', () => {
      throw NASTY;
    });
    await page.click(`${row(1)} [data-action="toggle"]`);
    await ui.idle();
    assert.equal(await text('#toast'), NASTY);
    assert.equal(await page.locator('#pwned').count(), 0);

    let message;
    page.once('dialog', (dialog) => {
      message = dialog.message();
      dialog.dismiss();
    });
    await page.click(`${row(1)} [data-action="delete"]`);
    await ui.idle();
    assert.equal(message, `确定删除规则“${NASTY}”吗？`);
    await closePage();
  });

  test('delete asks first: declined sends no delete but a snapshot, accepted deletes', async () => {
    const rule = makeRule({ name: 'web' });
    const ui = await open({ snapshot: makeSnapshot([rule]) });
    const { page, bridge, text, visible } = ui;
    const messages = [];
    let accept = false;
    page.on('dialog', (dialog) => {
      messages.push([dialog.type(), dialog.message()]);
      return accept ? dialog.accept() : dialog.dismiss();
    });

    bridge.reset();
    await page.click(`${row(1)} [data-action="delete"]`);
    await ui.idle();
    assert.deepEqual(messages, [['confirm', '确定删除规则“web”吗？']]);
    assert.deepEqual(bridge.commands(), ['app_snapshot']);
    assert.equal(await visible('#toast'), false);

    bridge.reset();
    accept = true;
    bridge.on('delete_rule', () => {
      bridge.snapshot = makeSnapshot([]);
      return null;
    });
    await page.click(`${row(1)} [data-action="delete"]`);
    await ui.idle();
    assert.deepEqual(bridge.calls, [
      { command: 'delete_rule', args: { id: rule.id } },
      { command: 'app_snapshot', args: {} },
    ]);
    assert.equal(await text('#toast'), '规则已删除');
    assert.equal(await visible('#empty-rules'), true);
    await closePage();
  });

  test('a row button of a rule gone from the snapshot does nothing', async () => {
    const rule = makeRule();
    const ui = await open({ snapshot: makeSnapshot([rule]) });
    const { page, bridge } = ui;
    await page.$eval(`${row(1)} [data-action="toggle"]`, (b) => {
      b.dataset.id = 'ffffffff-ffff-4fff-8fff-ffffffffffff';
    });
    bridge.reset();
    await page.click(`${row(1)} [data-action="toggle"]`);
    await ui.idle();
    assert.deepEqual(bridge.calls, []);
    await closePage();
  });
});
