'use strict';
// The console shell: navigation, page timers, tabs, theme, the sidebar, login.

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

// ---------- page timers ----------

// A page's timers end when the page is left (route clears them).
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

// A page whose drawing ended after the next navigation began leaves the badge to that one.
const newestRoute = latestOnly();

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
  const my = newestRoute();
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
  if (my()) refreshBadge();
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
