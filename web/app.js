'use strict';
// The console shell: API client, formatting, widgets, navigation, login.

const App = { me: null, pages: {}, current: '', timers: [], cleanup: null };

const NAV = [
  ['dashboard', 'Дашборд', 'dashboard'],
  ['sites', 'Сайты', 'globe'],
  ['db', 'Базы данных', 'database'],
  ['dbservers', 'Серверы БД', 'server'],
  ['mail', 'Почта', 'mail'],
  ['ssl', 'SSL-сертификаты', 'lock'],
  ['dns', 'Управление DNS', 'dns'],
  ['-'],
  ['cron', 'Планировщик CRON', 'cron'],
  ['backups', 'Резервные копии', 'backup'],
  ['files', 'Менеджер файлов', 'folder'],
  ['ips', 'IP-адреса', 'ip'],
  ['-'],
  ['ftp', 'FTP-пользователи', 'ftp'],
  ['import', 'Импорт данных', 'importuser', true],
  ['-'],
  ['oplog', 'Журнал операций', 'oplog'],
  ['visits', 'Журнал посещений', 'visits'],
  ['wwwlogs', 'Журналы сайтов', 'wwwlog'],
  ['traffic', 'Использование трафика', 'traffic'],
  ['resources', 'Потребление ресурсов', 'resources'],
  ['-'],
  ['notices', 'Уведомления', 'bell'],
  ['disk', 'Использование диска', 'disk'],
  ['php', 'PHP', 'php'],
  ['jobs', 'Задачи', 'clock'],
  ['info', 'Информация о сервере', 'info'],
  ['shell', 'Shell-клиент', 'terminal'],
].map(([key, title, ic, soon]) => ({ key, title, icon: ic, soon: !!soon }));

const SOON_TEXT = 'Появится во втором этапе';
const MAX_TABS = 8;
const ONE_SHOT = ['new', 'le', 'self', 'import', 'domain'];

// ---------- storage ----------

const store = {
  get(key, def) {
    try {
      const raw = localStorage.getItem('zenivolta.' + key);
      return raw === null ? def : JSON.parse(raw);
    } catch (e) {
      return def;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem('zenivolta.' + key, JSON.stringify(value));
    } catch (e) { /* storage full or blocked: the choice just is not remembered */ }
  },
};

// ---------- escaping and formatting ----------

function h(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function fmtBytes(n) {
  const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
  let v = Number(n) || 0;
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  let s;
  if (i === 0) s = String(Math.round(v));
  else if (Math.abs(v) < 10) s = v.toFixed(1);
  else s = String(Math.round(v));
  return s + ' ' + units[i];
}

function pad2(n) { return String(n).padStart(2, '0'); }

function parseDate(s) {
  if (!s) return null;
  const d = s instanceof Date ? s : new Date(s);
  if (isNaN(d.getTime()) || d.getFullYear() < 2000) return null;
  return d;
}

function fmtDate(s, withTime = true) {
  const d = parseDate(s);
  if (!d) return '—';
  let out = pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '.' + d.getFullYear();
  if (withTime) out += ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  return out;
}

function fmtTimeSec(s) {
  const d = parseDate(s);
  if (!d) return '—';
  return fmtDate(d) + ':' + pad2(d.getSeconds());
}

function fmtAgo(s) {
  const d = parseDate(s);
  if (!d) return '—';
  const sec = (Date.now() - d.getTime()) / 1000;
  if (sec < 60) return 'только что';
  if (sec < 3600) return Math.floor(sec / 60) + ' мин назад';
  if (sec < 86400) return Math.floor(sec / 3600) + ' ч назад';
  return fmtDate(d);
}

function fmtDuration(sec) {
  sec = Math.max(0, Math.floor(Number(sec) || 0));
  const d = Math.floor(sec / 86400);
  const hr = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60);
  return (d > 0 ? d + ' д ' : '') + hr + ' ч ' + m + ' мин';
}

function plural(n, one, few, many) {
  const a = Math.abs(n) % 10;
  const b = Math.abs(n) % 100;
  let w = many;
  if (a === 1 && b !== 11) w = one;
  else if (a >= 2 && a <= 4 && (b < 10 || b >= 20)) w = few;
  return n + ' ' + w;
}

function genPass(length = 16) {
  const abc = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const buf = new Uint32Array(length);
  crypto.getRandomValues(buf);
  let out = '';
  for (const v of buf) out += abc[v % abc.length];
  return out;
}

function tag(text, kind) {
  return '<span class="tag' + (kind ? ' ' + kind : '') + '">' + h(text) + '</span>';
}

// ---------- API client ----------

async function api(name, data, options = {}) {
  const ctl = new AbortController();
  let timedOut = false;
  let timer = null;
  if (options.timeout) timer = setTimeout(() => { timedOut = true; ctl.abort(); }, options.timeout);
  let res;
  try {
    res = await fetch('/api/' + name, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Zenivolta': '1' },
      body: JSON.stringify(data || {}),
      credentials: 'same-origin',
      signal: ctl.signal,
    });
  } catch (e) {
    throw new Error(timedOut ? 'Сервер не ответил вовремя' : 'Нет связи с сервером');
  } finally {
    if (timer) clearTimeout(timer);
  }
  if (res.status === 401) {
    showLogin();
    throw new Error('Требуется вход');
  }
  let body;
  try {
    body = await res.json();
  } catch (e) {
    throw new Error('Ошибка ответа сервера (' + res.status + ')');
  }
  if (body && body.error) throw new Error(body.error);
  return body ? body.data : undefined;
}

// ---------- widgets ----------

function el(html) {
  const t = document.createElement('template');
  t.innerHTML = html.trim();
  return t.content.firstElementChild;
}

function toast(msg, kind) {
  let stack = document.getElementById('toasts');
  if (!stack) {
    stack = el('<div id="toasts" class="toasts"></div>');
    document.body.appendChild(stack);
  }
  const t = el('<div class="toast ' + h(kind || 'ok') + '">' + h(msg) + '</div>');
  stack.appendChild(t);
  setTimeout(() => t.remove(), kind === 'err' ? 9000 : 4000);
}

function fail(e) {
  toast(e && e.message ? e.message : String(e), 'err');
}

function spinner() { return '<span class="spin"></span>'; }

function modal(html, wide) {
  const back = el('<div class="backdrop"><div class="modal' + (wide ? ' wide' : '') + '"></div></div>');
  back.firstElementChild.innerHTML = html;
  document.body.appendChild(back);
  let closed = false;
  const listeners = [];
  const close = () => {
    if (closed) return;
    closed = true;
    back.remove();
    listeners.forEach((fn) => fn());
  };
  back._close = close;
  back.addEventListener('mousedown', (e) => { if (e.target === back) close(); });
  back.addEventListener('click', (e) => { if (e.target.closest('[data-close]')) close(); });
  return { el: back.firstElementChild, close, onClose: (fn) => listeners.push(fn), isOpen: () => !closed };
}

function confirmBox(title, text, opts = {}) {
  const label = opts.confirm || 'Удалить';
  const danger = opts.danger !== false;
  return new Promise((resolve) => {
    const m = modal('<h3>' + h(title) + '</h3>' + (text ? '<p class="muted">' + h(text) + '</p>' : '') +
      (opts.extra || '') +
      '<div class="btns"><button class="btn" data-close>Отмена</button>' +
      '<button class="btn ' + (danger ? 'danger' : 'primary') + '" data-ok>' + h(label) + '</button></div>');
    let result = null;
    m.onClose(() => resolve(result));
    m.el.querySelector('[data-ok]').addEventListener('click', () => {
      result = {};
      m.el.querySelectorAll('input[name]').forEach((i) => {
        result[i.name] = i.type === 'checkbox' ? i.checked : i.value;
      });
      m.close();
    });
    m.el.querySelector('[data-ok]').focus();
  });
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    const ta = el('<textarea class="offscreen"></textarea>');
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } catch (e2) { /* nothing more to try */ }
    ta.remove();
  }
  toast('Скопировано');
}

function showSecrets(title, pairs, note) {
  const rows = pairs.filter(([, v]) => v !== '' && v !== null && v !== undefined);
  const m = modal('<h3>' + h(title) + '</h3><div class="secrets">' +
    rows.map(([k, v], i) => '<div class="secret"><span class="muted">' + h(k) + '</span><code>' + h(v) +
      '</code><button class="btn sm" data-copy="' + i + '" title="Копировать">' + icon('copy') + '</button></div>').join('') +
    '</div>' + (note ? '<p class="hint">' + h(note) + '</p>' : '') +
    '<div class="btns"><button class="btn primary" data-close>Готово</button></div>');
  m.el.querySelectorAll('[data-copy]').forEach((b) => {
    b.addEventListener('click', () => copyText(String(rows[Number(b.dataset.copy)][1])));
  });
  return m;
}

function showOutput(title, text) {
  return modal('<h3>' + h(title) + '</h3><pre class="out">' + h(text || '(пусто)') + '</pre>' +
    '<div class="btns"><button class="btn" data-close>Закрыть</button></div>', true);
}

function closeOverlays() {
  document.querySelectorAll('.backdrop').forEach((b) => (b._close ? b._close() : b.remove()));
  document.querySelectorAll('.drawer-wrap').forEach((d) => (d._close ? d._close() : d.remove()));
}

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  const modals = document.querySelectorAll('.backdrop');
  if (modals.length) {
    const top = modals[modals.length - 1];
    top._close ? top._close() : top.remove();
    return;
  }
  const drawers = document.querySelectorAll('.drawer-wrap');
  if (drawers.length) {
    const top = drawers[drawers.length - 1];
    top._close ? top._close() : top.remove();
  }
});

// openForm({title, fields, submit, ok, wide, onChange})
//   fields: [{name, label, type, value, options, show, hint, hintHTML, placeholder, required, readonly,
//   gen, genLength, rerender, rows}]; submit(values) may return false to keep the drawer open.
function openForm({ title, fields, submit, ok = 'Сохранить', wide = false, onChange = null }) {
  const values = {};
  for (const f of fields) {
    if (!f.name) continue;
    values[f.name] = f.value !== undefined ? f.value : (f.type === 'checkbox' ? false : '');
  }
  const wrap = el('<div class="drawer-wrap"><div class="drawer' + (wide ? ' wide' : '') + '">' +
    '<div class="drawer-head"><h3>' + h(title) + '</h3><button class="btn icon" data-x title="Закрыть">' + icon('close') + '</button></div>' +
    '<form class="form" novalidate></form>' +
    '<div class="drawer-foot"><button class="btn primary" data-ok>' + h(ok) + '</button><button class="btn" data-x>Отмена</button></div>' +
    '</div></div>');
  const form = wrap.querySelector('form');
  const close = () => wrap.remove();
  wrap._close = close;
  wrap.addEventListener('mousedown', (e) => { if (e.target === wrap) close(); });
  wrap.querySelectorAll('[data-x]').forEach((b) => b.addEventListener('click', (e) => { e.preventDefault(); close(); }));

  const visible = (f) => !f.show || f.show(values);
  const opts = (f) => {
    const o = typeof f.options === 'function' ? f.options(values) : (f.options || []);
    return o.map((x) => (Array.isArray(x) ? x : [x, x]));
  };
  const fieldHTML = (f, i) => {
    if (!visible(f)) return '';
    const req = f.required ? ' *' : '';
    const hint = f.hint ? '<div class="hint">' + (f.hintHTML ? f.hint : h(f.hint)) + '</div>' : '';
    const v = values[f.name];
    const ro = f.readonly ? ' readonly' : '';
    switch (f.type) {
      case 'section':
        return '<div class="fsec">' + h(f.label) + '</div>';
      case 'html':
        return '<div class="fhtml">' + (typeof f.html === 'function' ? f.html(values) : f.html) + '</div>';
      case 'checkbox':
        return '<label class="fcheck"><input type="checkbox" data-i="' + i + '"' + (v ? ' checked' : '') +
          (f.readonly ? ' disabled' : '') + '> <span>' + h(f.label) + '</span></label>' + hint;
      case 'select':
        return '<label class="field"><span>' + h(f.label) + req + '</span><select data-i="' + i + '"' +
          (f.readonly ? ' disabled' : '') + '>' +
          opts(f).map(([ov, ot]) => '<option value="' + h(ov) + '"' + (String(ov) === String(v) ? ' selected' : '') + '>' + h(ot) + '</option>').join('') +
          '</select>' + hint + '</label>';
      case 'seg':
        return '<div class="field"><span>' + h(f.label) + req + '</span><div class="seg" data-i="' + i + '">' +
          opts(f).map(([ov, ot]) => '<button type="button" data-v="' + h(ov) + '" class="' + (String(ov) === String(v) ? 'on' : '') + '">' + h(ot) + '</button>').join('') +
          '</div>' + hint + '</div>';
      case 'textarea':
        return '<label class="field"><span>' + h(f.label) + req + '</span><textarea data-i="' + i + '" rows="' + (f.rows || 6) + '"' + ro +
          (f.placeholder ? ' placeholder="' + h(f.placeholder) + '"' : '') + ' spellcheck="false">' + h(v) + '</textarea>' + hint + '</label>';
      default: {
        const type = f.type === 'password' || !f.type ? 'text' : f.type;
        return '<label class="field"><span>' + h(f.label) + req + '</span><div class="inrow"><input type="' + h(type) + '" data-i="' + i + '" value="' + h(v) + '"' + ro +
          (f.placeholder ? ' placeholder="' + h(f.placeholder) + '"' : '') + ' autocomplete="off">' +
          (f.gen ? '<button type="button" class="btn icon" data-gen="' + i + '" title="Сгенерировать">' + icon('key') + '</button>' : '') +
          '</div>' + hint + '</label>';
      }
    }
  };
  const draw = (focusIdx, caret) => {
    form.innerHTML = fields.map(fieldHTML).join('');
    if (focusIdx !== undefined) {
      const inp = form.querySelector('[data-i="' + focusIdx + '"]');
      if (inp) {
        inp.focus();
        if (caret !== undefined && inp.setSelectionRange) try { inp.setSelectionRange(caret, caret); } catch (e) { /* not a text input */ }
      }
    }
  };
  const changed = (f, redraw, focusIdx, caret) => {
    if (onChange) onChange(values, f.name);
    if (redraw) draw(focusIdx, caret);
  };
  form.addEventListener('input', (e) => {
    const i = e.target.dataset.i;
    if (i === undefined) return;
    const f = fields[Number(i)];
    if (e.target.type === 'checkbox') return;
    values[f.name] = e.target.value;
    if (e.target.tagName === 'SELECT') return;
    changed(f, !!f.rerender, i, e.target.selectionStart);
  });
  form.addEventListener('change', (e) => {
    const i = e.target.dataset.i;
    if (i === undefined) return;
    const f = fields[Number(i)];
    if (e.target.type === 'checkbox') { values[f.name] = e.target.checked; changed(f, true); }
    else if (e.target.tagName === 'SELECT') { values[f.name] = e.target.value; changed(f, true); }
  });
  form.addEventListener('click', (e) => {
    const segBtn = e.target.closest('.seg button');
    if (segBtn) {
      e.preventDefault();
      const f = fields[Number(segBtn.parentElement.dataset.i)];
      if (f.readonly) return;
      values[f.name] = segBtn.dataset.v;
      changed(f, true);
      return;
    }
    const gen = e.target.closest('[data-gen]');
    if (gen) {
      e.preventDefault();
      const f = fields[Number(gen.dataset.gen)];
      values[f.name] = genPass(f.genLength || 16);
      changed(f, true);
    }
  });
  form.addEventListener('submit', (e) => { e.preventDefault(); okBtn.click(); });
  const okBtn = wrap.querySelector('[data-ok]');
  okBtn.addEventListener('click', async (e) => {
    e.preventDefault();
    for (const f of fields) {
      if (!f.name || !f.required || !visible(f)) continue;
      if (String(values[f.name] === undefined || values[f.name] === null ? '' : values[f.name]).trim() === '') {
        toast('Заполните поле «' + f.label + '»', 'err');
        return;
      }
    }
    okBtn.disabled = true;
    const label = okBtn.innerHTML;
    okBtn.innerHTML = spinner() + ' ' + label;
    try {
      const r = await submit(Object.assign({}, values));
      if (r !== false) close();
    } catch (err) {
      fail(err);
    } finally {
      okBtn.disabled = false;
      okBtn.innerHTML = label;
    }
  });
  draw();
  document.body.appendChild(wrap);
  const first = form.querySelector('input:not([readonly]):not([type=checkbox]), textarea:not([readonly])');
  if (first) first.focus();
  return { el: wrap, close, values, redraw: () => draw() };
}

// table(el, {cols, rows, actions, empty, onRow})
//   cols: [{t: header, f: row => markup, cls}]; actions: row => [{icon, label, title, danger, fn}]
//   empty: {icon, title, text, html}
function table(target, { cols, rows, actions, empty, onRow }) {
  if (!rows || !rows.length) {
    const e = empty || {};
    target.innerHTML = '<div class="empty">' + icon(e.icon || 'file') + '<div class="empty-title">' +
      h(e.title || 'Пока пусто') + '</div>' + (e.text ? '<div class="muted">' + h(e.text) + '</div>' : '') +
      (e.html || '') + '</div>';
    return;
  }
  const acts = rows.map((r) => (actions ? actions(r).filter(Boolean) : []));
  const hasActs = acts.some((a) => a.length);
  target.innerHTML = '<div class="tablewrap"><table class="tbl"><thead><tr>' +
    cols.map((c) => '<th' + (c.cls ? ' class="' + c.cls + '"' : '') + '>' + h(c.t) + '</th>').join('') +
    (hasActs ? '<th></th>' : '') + '</tr></thead><tbody>' +
    rows.map((r, i) => '<tr data-r="' + i + '"' + (onRow ? ' class="click"' : '') + '>' +
      cols.map((c) => '<td' + (c.cls ? ' class="' + c.cls + '"' : '') + '>' + c.f(r) + '</td>').join('') +
      (hasActs ? '<td class="acts">' + acts[i].map((a, j) =>
        '<button class="btn sm' + (a.danger ? ' danger-text' : '') + (a.label ? '' : ' icon') + '" data-a="' + j + '" title="' + h(a.title || a.label || '') + '">' +
        (a.icon ? icon(a.icon) : '') + (a.label ? '<span>' + h(a.label) + '</span>' : '') + '</button>').join('') + '</td>' : '') +
      '</tr>').join('') + '</tbody></table></div>';
  target.querySelectorAll('tbody tr').forEach((tr) => {
    const i = Number(tr.dataset.r);
    tr.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-a]');
      if (b) {
        e.stopPropagation();
        Promise.resolve().then(() => acts[i][Number(b.dataset.a)].fn(rows[i])).catch(fail);
        return;
      }
      if (!onRow || e.target.closest('a, button, input, select, textarea')) return;
      Promise.resolve().then(() => onRow(rows[i])).catch(fail);
    });
  });
}

// head(view, title, {sub, actions}): sub is plain text; actions [{label, icon, primary, fn | href}]
function head(view, title, { sub, actions } = {}) {
  const card = el('<div class="card head"><div><h1>' + h(title) + '</h1>' +
    '<div class="sub muted"' + (sub ? '' : ' hidden') + '>' + h(sub) + '</div></div><div class="head-acts"></div></div>');
  const box = card.querySelector('.head-acts');
  (actions || []).filter(Boolean).forEach((a) => {
    const b = a.href
      ? el('<a class="btn' + (a.primary ? ' primary' : '') + '" href="' + h(a.href) + '" target="_blank" rel="noopener">' + (a.icon ? icon(a.icon) : '') + '<span>' + h(a.label) + '</span></a>')
      : el('<button class="btn' + (a.primary ? ' primary' : '') + '">' + (a.icon ? icon(a.icon) : '') + '<span>' + h(a.label) + '</span></button>');
    if (!a.href) b.addEventListener('click', () => Promise.resolve().then(a.fn).catch(fail));
    box.appendChild(b);
  });
  view.appendChild(card);
  return card;
}

function panel(view, title, cls) {
  const card = el('<div class="card' + (cls ? ' ' + cls : '') + '">' + (title ? '<h2>' + h(title) + '</h2>' : '') +
    '<div class="card-body"><div class="loading">' + spinner() + '</div></div></div>');
  view.appendChild(card);
  return card.querySelector('.card-body');
}

function debounce(fn, ms) {
  let t = null;
  return (...a) => { clearTimeout(t); t = setTimeout(() => fn(...a), ms); };
}

function every(ms, fn, view) {
  const id = setInterval(() => {
    if (!view.isConnected) return;
    Promise.resolve().then(fn).catch(() => { /* the next tick tries again */ });
  }, ms);
  App.timers.push(id);
  return id;
}

function clearTimers() {
  App.timers.forEach((id) => clearInterval(id));
  App.timers = [];
}

// ---------- pages and navigation ----------

function page(key, def) { App.pages[key] = def; }

function navEntry(key) { return NAV.find((n) => n.key === key); }
function pageTitle(key) {
  const n = navEntry(key);
  if (n) return n.title;
  const p = App.pages[key];
  return (p && p.title) || key;
}
function pageIcon(key) {
  const n = navEntry(key);
  return n ? n.icon : 'file';
}

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const q = raw.indexOf('?');
  const key = decodeURIComponent(q < 0 ? raw : raw.slice(0, q)) || 'dashboard';
  const params = {};
  if (q >= 0) new URLSearchParams(raw.slice(q + 1)).forEach((v, k) => { params[k] = v; });
  return { key, params };
}

function hashFor(key, params) {
  const qs = params ? new URLSearchParams(params).toString() : '';
  return '#/' + key + (qs ? '?' + qs : '');
}

function go(key, params) {
  const target = hashFor(key, params);
  if (location.hash === target) route();
  else location.hash = target;
}

let routeSeq = 0;

async function route() {
  if (!App.me || !document.getElementById('view')) return;
  let { key, params } = parseHash();
  const kept = {};
  let oneShot = false;
  Object.keys(params).forEach((k) => { if (ONE_SHOT.includes(k)) oneShot = true; else kept[k] = params[k]; });
  if (oneShot) history.replaceState(null, '', hashFor(key, kept));
  if (!App.pages[key]) key = 'dashboard';

  clearTimers();
  if (App.cleanup) {
    const fn = App.cleanup;
    App.cleanup = null;
    try { fn(); } catch (e) { /* a page's cleanup must not stop navigation */ }
  }
  closeOverlays();

  App.current = key;
  if (key !== 'dashboard') {
    let tabs = store.get('tabs', []);
    if (!Array.isArray(tabs)) tabs = [];
    if (!tabs.includes(key)) {
      tabs.push(key);
      while (tabs.length > MAX_TABS) tabs.shift();
      store.set('tabs', tabs);
    }
  }
  drawTabs();
  drawMenuActive();
  document.body.classList.remove('menu-open');

  const old = document.getElementById('view');
  const view = el('<div id="view" class="view"></div>');
  old.replaceWith(view);
  window.scrollTo(0, 0);
  const seq = ++routeSeq;
  try {
    await App.pages[key].render(view, params);
  } catch (e) {
    if (view.isConnected) {
      fail(e);
      // Cards still waiting for the failed answer say so instead of spinning forever.
      view.querySelectorAll('.loading').forEach((l) => {
        l.className = 'load-failed muted';
        l.textContent = 'Не удалось загрузить: ' + e.message;
      });
    }
  }
  if (seq === routeSeq) refreshBadge();
}

async function refreshBadge() {
  try {
    const me = await api('me');
    if (!App.me) return;
    App.me = me;
  } catch (e) { return; }
  const b = document.getElementById('badge');
  if (!b) return;
  const n = Number(App.me.unread) || 0;
  b.textContent = String(n);
  b.hidden = n === 0;
}

function drawTabs() {
  const box = document.getElementById('tabs');
  if (!box) return;
  let tabs = store.get('tabs', []);
  if (!Array.isArray(tabs)) tabs = [];
  box.innerHTML = '<a class="tab home' + (App.current === 'dashboard' ? ' on' : '') + '" href="#/dashboard" title="Дашборд">' + icon('dashboard') + '</a>' +
    tabs.map((k) => '<a class="tab' + (App.current === k ? ' on' : '') + '" href="#/' + h(encodeURIComponent(k)) + '" data-k="' + h(k) + '">' +
      icon(pageIcon(k)) + '<span>' + h(pageTitle(k)) + '</span><button class="x" data-close-tab="' + h(k) + '" title="Закрыть">' + icon('close') + '</button></a>').join('');
  box.querySelectorAll('[data-close-tab]').forEach((b) => b.addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const k = b.dataset.closeTab;
    const rest = store.get('tabs', []).filter((x) => x !== k);
    store.set('tabs', rest);
    if (App.current === k) go(rest.length ? rest[rest.length - 1] : 'dashboard');
    else drawTabs();
  }));
}

function drawMenuActive() {
  document.querySelectorAll('.menu a[data-k]').forEach((a) => a.classList.toggle('on', a.dataset.k === App.current));
}

// ---------- theme ----------

function systemDark() {
  return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
}

function applyTheme() {
  const t = store.get('theme', null);
  if (t === 'dark' || t === 'light') document.documentElement.setAttribute('data-theme', t);
  else document.documentElement.removeAttribute('data-theme');
}

function toggleTheme() {
  const cur = document.documentElement.getAttribute('data-theme') || (systemDark() ? 'dark' : 'light');
  const next = cur === 'dark' ? 'light' : 'dark';
  document.documentElement.setAttribute('data-theme', next);
  store.set('theme', next);
  drawThemeButton();
}

function drawThemeButton() {
  const b = document.getElementById('theme');
  if (!b) return;
  const dark = (document.documentElement.getAttribute('data-theme') || (systemDark() ? 'dark' : 'light')) === 'dark';
  b.innerHTML = icon(dark ? 'sun' : 'moon') + '<span>' + (dark ? 'Светлая тема' : 'Тёмная тема') + '</span>';
}

// ---------- shell ----------

function logoHTML() {
  return '<img src="/logo.svg" alt="" class="logo-img"><span class="logo-text"><b>ZENI</b>VOLTA</span>';
}

function renderShell() {
  const me = App.me;
  const app = document.getElementById('app');
  const menu = NAV.map((n) => {
    if (n.key === '-') return '<div class="sep"></div>';
    if (n.soon) return '<span class="item soon" title="' + h(SOON_TEXT) + '">' + icon(n.icon) + '<span>' + h(n.title) + '</span></span>';
    return '<a class="item" href="#/' + n.key + '" data-k="' + n.key + '">' + icon(n.icon) + '<span>' + h(n.title) + '</span>' +
      (n.key === 'notices' ? '<b id="badge" class="badge" hidden>0</b>' : '') + '</a>';
  }).join('');
  app.innerHTML =
    (me.demo ? '<div class="demo-banner">Демо-режим: команды на сервере не выполняются</div>' : '') +
    '<div class="mobilebar"><button class="btn icon" id="menu-btn" title="Меню">' + icon('menu') + '</button><a href="#/dashboard" class="logo">' + logoHTML() + '</a></div>' +
    '<div class="shell">' +
    '<aside class="sidebar" id="sidebar">' +
    '<a href="#/dashboard" class="logo">' + logoHTML() + '</a>' +
    '<div class="menu-tools"><label class="search">' + icon('search') + '<input id="menu-search" placeholder="Найти раздел…" autocomplete="off"></label>' +
    '<button class="btn icon" id="collapse-all" title="Свернуть или развернуть карточки дашборда">' + icon('chevdown') + '</button></div>' +
    '<nav class="menu">' + menu + '</nav>' +
    '<div class="side-foot">' +
    '<button class="item" id="theme"></button>' +
    '<button class="item" id="passwd">' + icon('key') + '<span>Сменить пароль</span></button>' +
    '<button class="item" id="logout">' + icon('logout') + '<span>Выйти</span></button>' +
    '<div class="ver muted">ZENIVOLTA ' + h(me.version) + (me.os ? ' · ' + h(me.os) : '') + '</div>' +
    '</div></aside>' +
    '<main class="main"><div class="tabs" id="tabs"></div><div id="view" class="view"></div></main>' +
    '</div>';

  drawThemeButton();
  const badge = document.getElementById('badge');
  const unread = Number(me.unread) || 0;
  badge.textContent = String(unread);
  badge.hidden = unread === 0;

  const search = document.getElementById('menu-search');
  search.addEventListener('input', () => {
    const q = search.value.trim().toLowerCase();
    document.querySelectorAll('.menu .item').forEach((a) => { a.hidden = q !== '' && !a.textContent.toLowerCase().includes(q); });
    document.querySelectorAll('.menu .sep').forEach((s) => { s.hidden = q !== ''; });
  });
  search.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    const first = Array.from(document.querySelectorAll('.menu a.item')).find((a) => !a.hidden);
    if (first) { search.value = ''; search.dispatchEvent(new Event('input')); go(first.dataset.k); }
  });
  document.getElementById('collapse-all').addEventListener('click', () => {
    const keys = DASH_CARDS.map((c) => c.key);
    const state = store.get('collapsed', {}) || {};
    const anyOpen = keys.some((k) => !state[k]);
    keys.forEach((k) => { state[k] = anyOpen; });
    store.set('collapsed', state);
    document.querySelectorAll('.dash-card[data-card]').forEach((c) => c.classList.toggle('collapsed', anyOpen));
  });
  document.getElementById('theme').addEventListener('click', toggleTheme);
  document.getElementById('passwd').addEventListener('click', changePassword);
  document.getElementById('logout').addEventListener('click', logout);
  document.getElementById('menu-btn').addEventListener('click', (e) => {
    e.stopPropagation();
    document.body.classList.toggle('menu-open');
  });
  document.addEventListener('click', (e) => {
    if (!document.body.classList.contains('menu-open')) return;
    if (e.target.closest('#sidebar') || e.target.closest('#menu-btn')) return;
    document.body.classList.remove('menu-open');
  });
}

// Dashboard cards are declared here so the sidebar button can fold them all.
const DASH_CARDS = [];

function changePassword() {
  openForm({
    title: 'Пароль панели',
    ok: 'Сменить',
    fields: [
      { name: 'old', label: 'Текущий пароль', type: 'password', required: true },
      { name: 'new', label: 'Новый пароль', type: 'password', required: true, gen: true, hint: 'Не короче 8 символов' },
    ],
    submit: async (v) => {
      await api('settings.password', { old: v.old, new: v.new });
      toast('Пароль изменён');
    },
  });
}

async function logout() {
  try { await fetch('/api/logout', { method: 'POST', credentials: 'same-origin' }); } catch (e) { /* reload anyway */ }
  history.replaceState(null, '', location.pathname);
  location.reload();
}

// ---------- login and start ----------

function showLogin() {
  App.me = null;
  clearTimers();
  if (App.cleanup) { const fn = App.cleanup; App.cleanup = null; try { fn(); } catch (e) { /* ignore */ } }
  if (document.getElementById('login')) return;
  closeOverlays();
  document.body.classList.remove('menu-open');
  const app = document.getElementById('app');
  app.innerHTML = '<div class="login-wrap"><form class="card login" id="login" novalidate>' +
    '<div class="logo">' + logoHTML() + '</div>' +
    '<label class="field"><span>Логин</span><input name="user" value="admin" autocomplete="username"></label>' +
    '<label class="field"><span>Пароль</span><input name="password" type="password" autocomplete="current-password"></label>' +
    '<div class="login-err" id="login-err" hidden></div>' +
    '<button class="btn primary" type="submit">Войти</button></form></div>';
  const form = document.getElementById('login');
  const errBox = document.getElementById('login-err');
  form.password.focus();
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const btn = form.querySelector('button');
    btn.disabled = true;
    errBox.hidden = true;
    let err = '';
    try {
      const res = await fetch('/api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        credentials: 'same-origin',
        body: JSON.stringify({ user: form.user.value, password: form.password.value }),
      });
      let body = null;
      try { body = await res.json(); } catch (e2) { body = { error: 'Ошибка ответа сервера (' + res.status + ')' }; }
      if (body && body.error) err = body.error;
    } catch (e2) {
      err = 'Нет связи с сервером';
    }
    btn.disabled = false;
    if (err) {
      errBox.textContent = err;
      errBox.hidden = false;
      return;
    }
    start();
  });
}

async function start() {
  applyTheme();
  try {
    App.me = await api('me');
  } catch (e) {
    if (!document.querySelector('.shell')) showLogin();
    return;
  }
  renderShell();
  route();
}

window.addEventListener('hashchange', route);
document.addEventListener('DOMContentLoaded', start);
