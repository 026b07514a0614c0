'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const {
  UI_DIR,
  deferred,
  eventually,
  launchBrowser,
  makeRule,
  makeSnapshot,
  openPage,
  startServer,
} = require('./harness');

const NASTY = `<img src=x id=pwned> & "quoted" 'single'`;

let server;
let browser;
let ui;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

async function open(options) {
  ui = await openPage(browser, server.url, options);
  return ui;
}

// Every test ends with a page that raised no script error, no console error and
// no content-security-policy violation.
async function closePage() {
  const problems = await ui.close();
  ui = null;
  assert.deepEqual(problems, []);
}

function row(n) {
  return `#rule-table tr:nth-child(${n})`;
}

async function rowTexts(page) {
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

describe('page at load', () => {
  test('shows every initial text before the first snapshot arrives', async () => {
    const held = deferred();
    const { page, bridge, text, visible } = await open({
      holdStart: true,
      setup: (b) => b.on('app_snapshot', () => held.promise),
    });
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
    const { page } = await open({ snapshot: makeSnapshot(rules) });
    const found = await page.evaluate(() => ({
      inlineScripts: document.querySelectorAll('script:not([src])').length,
      handlers: Array.from(document.querySelectorAll('*')).flatMap((el) =>
        el.getAttributeNames().filter((n) => n.startsWith('on')).map((n) => `${el.tagName} ${n}`),
      ),
    }));
    assert.deepEqual(found, { inlineScripts: 0, handlers: [] });
    await closePage();
  });

  test('without the command bridge every poll shows the error toast and nothing else works', async () => {
    const { page, text, visible, tick } = await open({ bridgeless: true });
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

describe('rule table', () => {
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
    const { page } = await open({ snapshot: makeSnapshot(rules) });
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
    const { page, text } = await open({ snapshot: makeSnapshot(rules) });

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
    await closePage();
  });

  test('toggle asks for the opposite of active, toasts and fetches a new snapshot', async () => {
    const rules = [
      makeRule({ status: 'running' }),
      makeRule({ status: 'restarting' }),
      makeRule({ status: 'failed', error: 'x' }),
    ];
    const { page, bridge, text } = await open({ snapshot: makeSnapshot(rules) });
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
    const { page, bridge } = await open({ snapshot: makeSnapshot([rule]) });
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
    const { page, text, visible } = await open({ snapshot: makeSnapshot(rules) });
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
    const { page, bridge, text } = await open({ snapshot: makeSnapshot([rule]) });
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
    const { page, bridge, text, visible } = await open({ snapshot: makeSnapshot([rule]) });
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
    const { page, bridge } = await open({ snapshot: makeSnapshot([rule]) });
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

describe('service state', () => {
  test('an active service disables local actions, shows the notice and the blue dot', async () => {
    const rules = [makeRule({ status: 'running' })];
    const { page, bridge, text, visible } = await open({
      snapshot: makeSnapshot(rules, { service_status: 'Running', service_active: true, is_admin: true }),
    });
    const disabled = (sel) => page.locator(sel).isDisabled();

    assert.equal(await visible('#service-warning'), true);
    assert.equal(await text('#service-warning'), 'Windows 服务正在接管转发。本地规则操作已暂停，请先在“Windows 服务”页面停止服务。');
    assert.deepEqual(await ui.classes('#engine-dot'), ['dot', 'service']);
    assert.equal(await text('#engine-text'), 'Windows 服务正在接管');
    assert.equal(await disabled('#add-rule'), true);
    assert.equal(await disabled('#start-all'), true);
    assert.equal(await disabled('#stop-all'), false);
    assert.deepEqual(await page.$$eval('#rule-table button', (bs) => bs.map((b) => b.disabled)), [true, true, true]);
    assert.deepEqual(await page.$$eval('.service-action', (bs) => bs.map((b) => b.disabled)), [false, false, false, false]);

    // A disabled header button is dimmed; a disabled row button keeps its look.
    const opacity = (sel) => page.$eval(sel, (el) => getComputedStyle(el).opacity);
    assert.equal(await opacity('#add-rule'), '0.5');
    assert.equal(await opacity(`${row(1)} [data-action="edit"]`), '1');

    bridge.reset();
    await page.click(`${row(1)} [data-action="toggle"]`, { force: true });
    await page.click(`${row(1)} [data-action="edit"]`, { force: true });
    await page.click('#add-rule', { force: true });
    await ui.idle();
    assert.deepEqual(bridge.calls, []);
    assert.equal(await visible('#rule-modal'), false);

    // The empty state's button stays usable; the back end's refusal shows in the dialog.
    await ui.render(makeSnapshot([], { service_status: 'StartPending', service_active: true }));
    assert.equal(await disabled('#empty-rules button'), false);
    bridge.on('save_rule', () => {
      throw 'Windows 服务正在运行，请先停止服务再操作本地转发规则';
    });
    await page.click('#empty-rules button');
    await page.click('#rule-form button[type="submit"]');
    await ui.idle();
    assert.equal(await visible('#rule-modal'), true);
    assert.equal(await visible('#form-error'), true);
    assert.equal(await text('#form-error'), 'Windows 服务正在运行，请先停止服务再操作本地转发规则');
    await page.click('#cancel-modal');

    await ui.render(makeSnapshot(rules, { service_status: 'Stopped', service_active: false }));
    assert.equal(await visible('#service-warning'), false);
    assert.deepEqual(await ui.classes('#engine-dot'), ['dot']);
    assert.equal(await text('#engine-text'), '本地引擎已就绪');
    assert.equal(await disabled('#add-rule'), false);
    assert.equal(await disabled('#start-all'), false);
    assert.deepEqual(await page.$$eval('#rule-table button', (bs) => bs.map((b) => b.disabled)), [false, false, false]);
    await closePage();
  });

  test('the service view shows the status word, description, folder and rights', async () => {
    const { page, text } = await open();
    await page.click('.nav-item[data-page="service"]');
    const cases = [
      [{ service_status: 'Running', service_active: true, is_admin: true, config_dir: 'C:\\Kavlion' }, '正在运行', true, 'C:\\Kavlion', '管理员'],
      [{ service_status: 'Stopped' }, '已停止', false, null, '普通用户'],
      [{ service_status: 'StartPending', service_active: true }, '正在启动', true, null, null],
      [{ service_status: 'StopPending', service_active: true }, '正在停止', true, null, null],
      [{ service_status: 'NotInstalled' }, '未安装', false, null, null],
      [{ service_status: 'Paused', service_active: true }, '已暂停', true, null, null],
      [{ service_status: 'PausePending', service_active: true }, 'PausePending', true, null, null],
      [{ service_status: 'ContinuePending', config_dir: '' }, 'ContinuePending', false, '—', null],
    ];
    for (const [fields, word, active, dir, admin] of cases) {
      await ui.render(makeSnapshot([], fields));
      assert.equal(await text('#service-status'), word);
      assert.equal(await text('#service-description'), active ? '服务正在使用服务配置运行规则' : '服务未接管本地转发');
      assert.equal((await ui.classes('#service-icon')).includes('running'), active, word);
      if (dir !== null) assert.equal(await text('#config-dir'), dir);
      if (admin !== null) assert.equal(await text('#admin-status'), admin);
    }
    await closePage();
  });

  test('service buttons are disabled while an action runs; polling and other buttons go on', async () => {
    const { page, bridge, text, visible } = await open();
    await page.click('.nav-item[data-page="service"]');
    const states = () => page.$$eval('.service-action', (bs) => bs.map((b) => b.disabled));

    const pending = deferred();
    bridge.on('service_action', () => pending.promise);
    bridge.reset();
    await page.click('.service-action[data-action="start"]');
    await eventually(async () => assert.deepEqual(await states(), [true, true, true, true]));
    assert.deepEqual(bridge.calls, [{ command: 'service_action', args: { action: 'start' } }]);

    await page.clock.runFor(1000);
    await page.click('#refresh-service');
    await eventually(() =>
      assert.deepEqual(bridge.commands(), ['service_action', 'app_snapshot', 'refresh_service_status', 'app_snapshot']),
    );
    assert.deepEqual(await states(), [true, true, true, true], 'a snapshot does not enable them');

    pending.resolve('Running');
    await ui.idle();
    assert.deepEqual(await states(), [false, false, false, false]);
    assert.equal(await text('#toast'), '服务操作已完成');
    assert.equal(bridge.commands().at(-1), 'app_snapshot');

    bridge.reset();
    bridge.on('service_action', () => {
      throw '命令退出码为 1';
    });
    await page.click('.service-action[data-action="uninstall"]');
    await ui.idle();
    assert.deepEqual(bridge.calls, [{ command: 'service_action', args: { action: 'uninstall' } }]);
    assert.equal(await text('#toast'), '命令退出码为 1');
    assert.deepEqual(await ui.classes('#toast'), ['toast', 'error']);
    assert.deepEqual(await states(), [false, false, false, false]);

    const actions = await page.$$eval('.service-action', (bs) => bs.map((b) => [b.dataset.action, b.textContent]));
    assert.deepEqual(actions, [['install', '安装服务'], ['start', '启动服务'], ['stop', '停止服务'], ['uninstall', '卸载服务']]);
    assert.equal(await visible('#page-service'), true);
    await closePage();
  });
});

describe('rule dialog', () => {
  test('a new rule sends id null and the fields exactly as typed', async () => {
    const { page, bridge, text, visible } = await open({ snapshot: makeSnapshot([makeRule()]) });
    await page.click('#add-rule');
    assert.equal(await visible('#rule-modal'), true);
    assert.equal(await text('#modal-title'), '新增规则');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'field-name');
    assert.equal(await page.inputValue('#field-listen'), '0.0.0.0:8080');
    assert.equal(await page.inputValue('#field-target'), '127.0.0.1:80');
    assert.equal(await page.isChecked('input[name="protocol"][value="Tcp"]'), true);
    assert.equal(await page.isChecked('#field-enabled'), false);

    // The form's own check stops an empty listen or target address.
    bridge.reset();
    await page.fill('#field-listen', '');
    await page.click('#rule-form button[type="submit"]');
    await page.fill('#field-listen', ' 10.0.0.1:9000 ');
    await page.fill('#field-target', '');
    await page.click('#rule-form button[type="submit"]');
    await ui.idle();
    assert.deepEqual(bridge.calls, []);

    await page.fill('#field-target', 'example.org:443 ');
    await page.click('.segment:has(input[value="Both"])');
    await page.click('.switch');
    await page.click('#rule-form button[type="submit"]');
    await ui.idle();
    assert.equal(bridge.calls[0].command, 'save_rule');
    const { input } = bridge.calls[0].args;
    assert.deepEqual(Object.keys(input), ['id', 'name', 'protocol', 'listen', 'target', 'enabled']);
    assert.deepEqual(input, {
      id: null,
      name: '',
      protocol: 'Both',
      listen: ' 10.0.0.1:9000 ',
      target: 'example.org:443 ',
      enabled: true,
    });
    assert.deepEqual(bridge.commands(), ['save_rule', 'app_snapshot']);
    assert.equal(await visible('#rule-modal'), false);
    assert.equal(await text('#toast'), '规则已保存');
    await closePage();
  });

  test('an edited rule fills the dialog and sends its id; errors stay inside the dialog', async () => {
    const rule = makeRule({ name: 'db', protocol: 'TCP+UDP', listen: '0.0.0.0:5432', target: 'db:5432', enabled: true });
    const { page, bridge, text, visible, tick } = await open({ snapshot: makeSnapshot([rule, makeRule({ protocol: 'UDP' })]) });
    bridge.reset();
    await page.click(`${row(1)} [data-action="edit"]`);
    await ui.idle();
    assert.deepEqual(bridge.commands(), ['app_snapshot'], 'opening the dialog still fetches a snapshot');
    assert.equal(await text('#modal-title'), '编辑规则');
    const fields = async () => ({
      id: await page.inputValue('#field-id'),
      name: await page.inputValue('#field-name'),
      listen: await page.inputValue('#field-listen'),
      target: await page.inputValue('#field-target'),
      enabled: await page.isChecked('#field-enabled'),
      protocol: await page.$eval('input[name="protocol"]:checked', (r) => r.value),
    });
    assert.deepEqual(await fields(), { id: rule.id, name: 'db', listen: '0.0.0.0:5432', target: 'db:5432', enabled: true, protocol: 'Both' });

    // Polls behind the open dialog leave what is typed alone.
    await page.fill('#field-name', 'db primary');
    await tick(2000);
    assert.equal(await page.inputValue('#field-name'), 'db primary');

    bridge.reset();
    bridge.on('save_rule', () => {
      throw '监听地址格式应为 IPv4:端口，例如 0.0.0.0:8080';
    });
    await page.fill('#field-listen', '0.0.0.0:99999');
    await page.click('#rule-form button[type="submit"]');
    await ui.idle();
    assert.deepEqual(bridge.calls, [
      { command: 'save_rule', args: { input: { id: rule.id, name: 'db primary', protocol: 'Both', listen: '0.0.0.0:99999', target: 'db:5432', enabled: true } } },
    ]);
    assert.equal(await visible('#rule-modal'), true);
    assert.equal(await text('#form-error'), '监听地址格式应为 IPv4:端口，例如 0.0.0.0:8080');
    assert.equal(await page.inputValue('#field-listen'), '0.0.0.0:99999');
    assert.equal(await visible('#toast'), false);

    // Neither a key nor a click on the backdrop closes it; the close button does, saving nothing.
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    assert.equal(await visible('#rule-modal'), true);
    bridge.reset();
    await page.click('#close-modal');
    assert.equal(await visible('#rule-modal'), false);
    assert.deepEqual(bridge.calls, []);

    // Reopening sets every field afresh and hides the old error.
    await page.click(`${row(2)} [data-action="edit"]`);
    assert.equal(await visible('#form-error'), false);
    assert.equal((await fields()).protocol, 'Udp');
    await page.click('#cancel-modal');
    await page.click('#add-rule');
    assert.deepEqual(await fields(), { id: '', name: '', listen: '0.0.0.0:8080', target: '127.0.0.1:80', enabled: false, protocol: 'Tcp' });
    await closePage();
  });
});

describe('actions and toasts', () => {
  test('start all and stop all toast and refresh; failures toast the error alone', async () => {
    const { page, bridge, text } = await open();
    for (const [button, command, toast] of [
      ['#start-all', 'start_all', '正在启动全部规则'],
      ['#stop-all', 'stop_all', '全部规则已停止'],
    ]) {
      bridge.reset();
      await page.click(button);
      await ui.idle();
      assert.deepEqual(bridge.calls, [{ command, args: {} }, { command: 'app_snapshot', args: {} }]);
      assert.equal(await text('#toast'), toast);
      assert.deepEqual(await ui.classes('#toast'), ['toast', 'success']);

      bridge.reset();
      bridge.on(command, () => {
        throw `${command} failed`;
      });
      await page.click(button);
      await ui.idle();
      assert.deepEqual(bridge.commands(), [command]);
      assert.equal(await text('#toast'), `${command} failed`);
      assert.deepEqual(await ui.classes('#toast'), ['toast', 'error']);
    }
    await closePage();
  });

  test('a failed poll keeps the last state on screen and shows the error', async () => {
    const { bridge, text, tick } = await open({ snapshot: makeSnapshot([makeRule({ status: 'running' })]) });
    bridge.on('app_snapshot', () => {
      throw 'snapshot failed';
    });
    await tick(1000);
    assert.equal(await text('#toast'), 'snapshot failed');
    assert.equal(await text('#stat-total'), '1');
    assert.equal(await text('#stat-running'), '1');
    await closePage();
  });

  test('a new toast replaces the shown one and stays a full 3500 ms', async () => {
    const { page, text, visible, tick } = await open();
    await page.click('#stop-all');
    await ui.idle();
    assert.equal(await text('#toast'), '全部规则已停止');
    await tick(2000);
    assert.equal(await visible('#toast'), true);

    await page.click('#start-all');
    await ui.idle();
    assert.equal(await text('#toast'), '正在启动全部规则');
    await tick(3499);
    assert.equal(await visible('#toast'), true, 'the first toast’s timer no longer hides it');
    await tick(1);
    assert.equal(await visible('#toast'), false);
    await closePage();
  });
});

describe('logs view', () => {
  const LINES = Array.from({ length: 120 }, (_, i) => `2025-01-01T00:00:${String(i % 60).padStart(2, '0')}.000000Z  INFO line ${i}`);

  test('opening reads the log, joins the lines and scrolls to the end on every read', async () => {
    const { page, bridge, text, visible, tick } = await open({ logs: LINES });
    await page.fill('#rule-filter', 'kept');
    bridge.reset();
    await page.click('.nav-item[data-page="logs"]');
    await ui.idle();
    assert.deepEqual(bridge.commands(), ['app_logs']);
    assert.equal(await visible('#page-logs'), true);
    assert.equal(await visible('#page-rules'), false);
    assert.deepEqual(await ui.classes('.nav-item[data-page="logs"]'), ['nav-item', 'active']);
    assert.deepEqual(await ui.classes('.nav-item[data-page="rules"]'), ['nav-item']);
    assert.equal(await page.locator('#log-content').textContent(), LINES.join('\n'));

    const atEnd = () =>
      page.$eval('#log-content', (el) => el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
    assert.equal(await atEnd(), true);
    await page.$eval('#log-content', (el) => {
      el.scrollTop = 0;
    });
    bridge.logs = [...LINES, 'newest'];
    bridge.reset();
    await tick(1000);
    assert.deepEqual(bridge.commands().sort(), ['app_logs', 'app_snapshot']);
    assert.equal(await atEnd(), true, 'a position scrolled to is not kept');

    // Back on the rules view only the snapshot is polled, and the filter is as it was.
    await page.click('.nav-item[data-page="rules"]');
    bridge.reset();
    await tick(1000);
    assert.deepEqual(bridge.commands(), ['app_snapshot']);
    assert.equal(await page.inputValue('#rule-filter'), 'kept');
    assert.match(await text('#log-content'), /newest$/);
    await closePage();
  });

  test('clearing calls clear_logs, reads the log again, then toasts', async () => {
    const { page, bridge, text } = await open({ logs: LINES.slice(0, 3) });
    await page.click('.nav-item[data-page="logs"]');
    await ui.idle();
    bridge.reset();
    await page.click('#clear-logs');
    await ui.idle();
    assert.deepEqual(bridge.commands(), ['clear_logs', 'app_logs']);
    assert.equal(await text('#log-content'), '暂无日志');
    assert.equal(await text('#toast'), '日志已清空');

    bridge.logs = ['kept line'];
    bridge.reset();
    bridge.on('clear_logs', () => {
      throw 'logs unavailable';
    });
    await page.click('#clear-logs');
    await ui.idle();
    assert.deepEqual(bridge.commands(), ['clear_logs']);
    assert.equal(await text('#toast'), 'logs unavailable');
    await closePage();
  });
});
