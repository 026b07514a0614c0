'use strict';

// The window shell injects the command bridge before any page script runs,
// so one look at start-up is enough.
const bridge =
  window.kavlion && typeof window.kavlion.invoke === 'function' ? window.kavlion : null;

const BRIDGE_MISSING = '命令桥接口未加载，无法与 Kavlion 通信';
const POLL_INTERVAL_MS = 1000;
const TOAST_MS = 3500;

const STATUS_TEXT = {
  running: '运行中',
  restarting: '启动中',
  failed: '失败',
  stopped: '已停止',
};

const SERVICE_TEXT = {
  Running: '正在运行',
  Stopped: '已停止',
  StartPending: '正在启动',
  StopPending: '正在停止',
  NotInstalled: '未安装',
  Paused: '已暂停',
};

// Table labels back to the JSON names that save_rule expects.
const PROTOCOL_VALUE = { TCP: 'Tcp', UDP: 'Udp', 'TCP+UDP': 'Both' };

let state = {
  rules: [],
  service_status: 'NotInstalled',
  service_active: false,
  is_admin: false,
  config_dir: '',
};
let activePage = 'rules';
let pollTimer = null;
let toastTimer = null;
let renderedRows = []; // the rows on screen: rule id and cell markup

const $ = (id) => document.getElementById(id);

function call(command, args) {
  if (!bridge) return Promise.reject(new Error(BRIDGE_MISSING));
  try {
    return Promise.resolve(bridge.invoke(command, args || {}));
  } catch (err) {
    return Promise.reject(err);
  }
}

function errorText(err) {
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return String(err);
}

function escapeHtml(value) {
  return String(value ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function count(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function formatBytes(value) {
  const bytes = count(value);
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

function rulesOf(snapshot) {
  return Array.isArray(snapshot.rules) ? snapshot.rules : [];
}

function statsOf(rule) {
  return rule.stats || {};
}

function isActive(rule) {
  return rule.status === 'running' || rule.status === 'restarting';
}

function showToast(message, kind) {
  const toast = $('toast');
  toast.textContent = message;
  toast.className = `toast ${kind === 'error' ? 'error' : 'success'}`;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.classList.add('hidden');
    toastTimer = null;
  }, TOAST_MS);
}

function showError(err) {
  showToast(errorText(err), 'error');
}

async function requestSnapshot() {
  try {
    renderSnapshot(await call('app_snapshot'));
  } catch (err) {
    showError(err);
  }
}

function renderSnapshot(snapshot) {
  state = snapshot;
  const rules = rulesOf(state);
  let running = 0;
  let connections = 0;
  let traffic = 0;
  for (const rule of rules) {
    const stats = statsOf(rule);
    if (rule.status === 'running') running += 1;
    connections += count(stats.active_conns);
    traffic += count(stats.bytes_in) + count(stats.bytes_out);
  }
  $('stat-total').textContent = String(rules.length);
  $('stat-running').textContent = String(running);
  $('stat-connections').textContent = String(connections);
  $('stat-traffic').textContent = formatBytes(traffic);
  $('rule-summary').textContent = `${running} 条规则正在运行 · ${rules.length} 条已保存`;

  const serviceActive = state.service_active === true;
  $('engine-dot').classList.toggle('service', serviceActive);
  $('engine-text').textContent = serviceActive ? 'Windows 服务正在接管' : '本地引擎已就绪';
  $('service-warning').classList.toggle('hidden', !serviceActive);
  $('add-rule').disabled = serviceActive;
  $('start-all').disabled = serviceActive;

  renderRules();
  renderService();
}

function filterText() {
  return $('rule-filter').value.trim().toLowerCase();
}

function matches(rule, filter) {
  if (!filter) return true;
  const haystack = [rule.name, rule.protocol, rule.listen, rule.target].join(' ').toLowerCase();
  return haystack.includes(filter);
}

// Column classes of the rule table, in column order.
const CELL_CLASS = ['', '', '', 'mono', 'mono', 'conns', 'traffic', '', 'row-actions'];

function rowButton(action, kind, text, id, disabled) {
  const off = disabled ? ' disabled' : '';
  return `<button type="button" class="row-btn ${kind}" data-action="${action}" data-id="${id}"${off}>${text}</button>`;
}

function ruleCells(rule, disabled) {
  const stats = statsOf(rule);
  const status = String(rule.status ?? '');
  const known = Object.hasOwn(STATUS_TEXT, status);
  // Only the known words become classes, so no status text can pick up a layout class.
  const statusClass = known ? ` ${status}` : '';
  const statusText = escapeHtml(known ? STATUS_TEXT[status] : status);
  const errorTitle = rule.error ? ` title="${escapeHtml(rule.error)}"` : '';
  const id = escapeHtml(rule.id);
  const name = escapeHtml(rule.name);
  const toggle = isActive(rule)
    ? rowButton('toggle', 'stop', '停止', id, disabled)
    : rowButton('toggle', 'run', '启动', id, disabled);
  return [
    `<span class="status${statusClass}"${errorTitle}>${statusText}</span>`,
    `<strong class="rule-name" title="${name}">${name}</strong>`,
    `<span class="protocol-tag">${escapeHtml(rule.protocol)}</span>`,
    escapeHtml(rule.listen),
    escapeHtml(rule.target),
    `${count(stats.active_conns)} <span class="muted">/ ${count(stats.total_conns)}</span>`,
    `<div>↓ ${formatBytes(stats.bytes_in)}</div>` +
      `<div class="muted">↑ ${formatBytes(stats.bytes_out)}</div>`,
    rule.enabled ? '<span class="auto">是</span>' : '<span class="auto off">否</span>',
    toggle +
      rowButton('edit', 'edit', '编辑', id, disabled) +
      rowButton('delete', 'delete', '删除', id, disabled),
  ];
}

function rowMarkup(cells) {
  const tds = cells.map((html, i) =>
    CELL_CLASS[i] ? `<td class="${CELL_CLASS[i]}">${html}</td>` : `<td>${html}</td>`,
  );
  return `<tr>${tds.join('')}</tr>`;
}

function renderRules() {
  const rules = rulesOf(state);
  const filter = filterText();
  const shown = rules.filter((rule) => matches(rule, filter));
  $('filter-count').textContent = filter ? `${shown.length} / ${rules.length} 条` : '';
  $('empty-rules').classList.toggle('hidden', rules.length !== 0);
  const disabled = state.service_active === true;
  const rows = shown.map((rule) => ({ id: rule.id, cells: ruleCells(rule, disabled) }));
  const body = $('rule-table');
  const sameRows =
    rows.length === renderedRows.length && rows.every((row, i) => row.id === renderedRows[i].id);
  if (!sameRows) {
    body.innerHTML = rows.map((row) => rowMarkup(row.cells)).join('');
  } else {
    // Same rules in the same order: only the cells that changed are replaced, so a
    // poll never swaps the button under a press and the click is not lost.
    rows.forEach((row, i) => {
      row.cells.forEach((html, j) => {
        if (html !== renderedRows[i].cells[j]) body.rows[i].cells[j].innerHTML = html;
      });
    });
  }
  renderedRows = rows;
}

function renderService() {
  const status = String(state.service_status ?? '');
  const active = state.service_active === true;
  $('service-status').textContent = Object.hasOwn(SERVICE_TEXT, status)
    ? SERVICE_TEXT[status]
    : status;
  $('service-description').textContent = active
    ? '服务正在使用服务配置运行规则'
    : '服务未接管本地转发';
  $('service-icon').classList.toggle('running', active);
  $('config-dir').textContent = state.config_dir ? String(state.config_dir) : '—';
  $('admin-status').textContent = state.is_admin ? '管理员' : '普通用户';
}

async function rowAction(event) {
  const button = event.target.closest('button[data-action]');
  if (!button || button.disabled || !event.currentTarget.contains(button)) return;
  const rule = rulesOf(state).find((item) => item.id === button.dataset.id);
  if (!rule) return;
  try {
    switch (button.dataset.action) {
      case 'toggle': {
        const active = isActive(rule);
        await call('set_rule_running', { id: rule.id, running: !active });
        showToast(active ? '规则已停止' : '正在启动规则');
        break;
      }
      case 'edit':
        openModal(rule);
        break;
      case 'delete':
        if (window.confirm(`确定删除规则“${rule.name}”吗？`)) {
          await call('delete_rule', { id: rule.id });
          showToast('规则已删除');
        }
        break;
      default:
        return;
    }
  } catch (err) {
    showError(err);
    return;
  }
  requestSnapshot();
}

function openModal(rule) {
  $('rule-modal').classList.remove('hidden');
  $('modal-title').textContent = rule ? '编辑规则' : '新增规则';
  $('field-id').value = rule ? String(rule.id ?? '') : '';
  $('field-name').value = rule ? String(rule.name ?? '') : '';
  $('field-listen').value = rule ? String(rule.listen ?? '') : '0.0.0.0:8080';
  $('field-target').value = rule ? String(rule.target ?? '') : '127.0.0.1:80';
  $('field-enabled').checked = rule ? rule.enabled === true : false;
  const protocol = (rule && PROTOCOL_VALUE[rule.protocol]) || 'Tcp';
  for (const radio of $('rule-form').elements.protocol) radio.checked = radio.value === protocol;
  $('form-error').classList.add('hidden');
  $('field-name').focus();
}

function closeModal() {
  $('rule-modal').classList.add('hidden');
}

// One save at a time: a second submission before the answer would save a new rule twice.
let saving = false;

async function submitRule(event) {
  event.preventDefault();
  if (saving) return;
  const error = $('form-error');
  error.classList.add('hidden');
  const id = $('field-id').value;
  const input = {
    id: id === '' ? null : id,
    name: $('field-name').value,
    protocol: $('rule-form').elements.protocol.value,
    listen: $('field-listen').value,
    target: $('field-target').value,
    enabled: $('field-enabled').checked,
  };
  const saveButton = $('rule-form').querySelector('button[type="submit"]');
  saving = true;
  saveButton.disabled = true;
  try {
    await call('save_rule', { input });
  } catch (err) {
    error.textContent = errorText(err);
    error.classList.remove('hidden');
    return;
  } finally {
    saving = false;
    saveButton.disabled = false;
  }
  closeModal();
  showToast('规则已保存');
  requestSnapshot();
}

async function refreshLogs() {
  try {
    const lines = await call('app_logs');
    const area = $('log-content');
    area.textContent = Array.isArray(lines) && lines.length ? lines.join('\n') : '暂无日志';
    area.scrollTop = area.scrollHeight;
  } catch (err) {
    showError(err);
  }
}

async function clearLogs() {
  try {
    await call('clear_logs');
  } catch (err) {
    showError(err);
    return;
  }
  await refreshLogs();
  showToast('日志已清空');
}

function serviceButtons() {
  return document.querySelectorAll('.service-action');
}

async function doServiceAction(action) {
  for (const button of serviceButtons()) button.disabled = true;
  try {
    await call('service_action', { action });
    showToast('服务操作已完成');
    requestSnapshot();
  } catch (err) {
    showError(err);
  } finally {
    for (const button of serviceButtons()) button.disabled = false;
  }
}

// Runs a command and, when it succeeds, shows its toast and fetches a new snapshot.
async function runAndRefresh(command, message) {
  try {
    await call(command);
  } catch (err) {
    showError(err);
    return;
  }
  if (message) showToast(message);
  requestSnapshot();
}

function selectPage(page) {
  activePage = page;
  for (const item of document.querySelectorAll('.nav-item')) {
    item.classList.toggle('active', item.dataset.page === page);
  }
  for (const view of document.querySelectorAll('.page')) {
    view.classList.toggle('active', view.id === `page-${page}`);
  }
  if (page === 'logs') refreshLogs();
}

function poll() {
  requestSnapshot();
  if (activePage === 'logs') refreshLogs();
}

function bindHandlers() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => selectPage(item.dataset.page));
  }
  $('add-rule').addEventListener('click', () => openModal(null));
  document.querySelector('#empty-rules button').addEventListener('click', () => openModal(null));
  $('start-all').addEventListener('click', () => runAndRefresh('start_all', '正在启动全部规则'));
  $('stop-all').addEventListener('click', () => runAndRefresh('stop_all', '全部规则已停止'));
  $('refresh-service').addEventListener('click', () => runAndRefresh('refresh_service_status'));
  $('clear-logs').addEventListener('click', clearLogs);
  $('rule-filter').addEventListener('input', renderRules);
  $('rule-table').addEventListener('click', rowAction);
  $('close-modal').addEventListener('click', closeModal);
  $('cancel-modal').addEventListener('click', closeModal);
  $('rule-form').addEventListener('submit', submitRule);
  for (const button of serviceButtons()) {
    button.addEventListener('click', () => doServiceAction(button.dataset.action));
  }
}

function start() {
  bindHandlers();
  requestSnapshot();
  pollTimer = setInterval(poll, POLL_INTERVAL_MS);
}

start();
