'use strict';

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const { deferred, eventually, makeRule, makeSnapshot, pageSuite, row, rowTexts } = require('./harness');

const { open, closePage } = pageSuite();

describe('service state', { timeout: 60_000 }, () => {
  test('an active service disables local actions, shows the notice and the blue dot', async () => {
    const rules = [makeRule({ status: 'running' })];
    const ui = await open({
      snapshot: makeSnapshot(rules, { service_status: 'Running', service_active: true, is_admin: true }),
    });
    const { page, bridge, text, visible } = ui;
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
    // Under the pointer the row button still highlights; the header button does not.
    const background = (sel) => page.$eval(sel, (el) => getComputedStyle(el).backgroundColor);
    const editButton = `${row(1)} [data-action="edit"]`;
    const addBefore = await background('#add-rule');
    const editBefore = await background(editButton);
    await page.hover('#add-rule', { force: true });
    await page.waitForTimeout(300);
    assert.equal(await background('#add-rule'), addBefore);
    await page.hover(editButton, { force: true });
    await eventually(async () => assert.equal(await background(editButton), 'rgb(242, 245, 250)'));
    assert.notEqual(editBefore, 'rgb(242, 245, 250)');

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
    const ui = await open();
    const { page, text } = ui;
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
    const ui = await open();
    const { page, bridge, text, visible } = ui;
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

describe('rule dialog', { timeout: 60_000 }, () => {
  test('a new rule sends id null and the fields exactly as typed', async () => {
    const ui = await open({ snapshot: makeSnapshot([makeRule()]) });
    const { page, bridge, text, visible } = ui;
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

  test('saving twice before the answer sends one save_rule and makes one rule', async () => {
    const ui = await open({ snapshot: makeSnapshot([]) });
    const { page, bridge, visible } = ui;
    // As the back end does with id null: every save is a new rule.
    const answer = deferred();
    bridge.on('save_rule', async ({ input }) => {
      await answer.promise;
      const saved = makeRule({ name: input.name, listen: input.listen, target: input.target });
      bridge.snapshot = makeSnapshot([...bridge.snapshot.rules, saved]);
      return saved;
    });
    await page.click('#add-rule');
    await page.fill('#field-name', 'web');
    const save = page.locator('#rule-form button[type="submit"]');
    await save.dblclick();
    // Enter in a field and the form's own submission while the answer is still out.
    await page.press('#field-name', 'Enter');
    await page.evaluate(() => document.getElementById('rule-form').requestSubmit());
    await eventually(async () => assert.equal(bridge.named('save_rule').length, 1));
    assert.equal(await save.isDisabled(), true);

    answer.resolve();
    await ui.idle();
    assert.equal(bridge.named('save_rule').length, 1);
    assert.equal(await visible('#rule-modal'), false);
    assert.equal((await rowTexts(page)).length, 1);
    await page.click('#add-rule');
    assert.equal(await save.isDisabled(), false, 'the next opening saves again');
    await closePage();
  });

  test('an edited rule fills the dialog and sends its id; errors stay inside the dialog', async () => {
    const rule = makeRule({ name: 'db', protocol: 'TCP+UDP', listen: '0.0.0.0:5432', target: 'db:5432', enabled: true });
    const ui = await open({ snapshot: makeSnapshot([rule, makeRule({ protocol: 'UDP' })]) });
    const { page, bridge, text, visible, tick } = ui;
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

describe('actions and toasts', { timeout: 60_000 }, () => {
  test('start all and stop all toast and refresh; failures toast the error alone', async () => {
    const ui = await open();
    const { page, bridge, text } = ui;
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
    const ui = await open({ snapshot: makeSnapshot([makeRule({ status: 'running' })]) });
    const { bridge, text, tick } = ui;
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
    const ui = await open();
    const { page, text, visible, tick } = ui;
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

describe('logs view', { timeout: 60_000 }, () => {
  const LINES = Array.from({ length: 120 }, (_, i) => `2025-01-01T00:00:${String(i % 60).padStart(2, '0')}.000000Z  INFO line ${i}`);

  test('opening reads the log, joins the lines and scrolls to the end on every read', async () => {
    const ui = await open({ logs: LINES });
    const { page, bridge, text, visible, tick } = ui;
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
    const ui = await open({ logs: LINES.slice(0, 3) });
    const { page, bridge, text } = ui;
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
