'use strict';
// Drives the console in Debian's Chromium against a demo panel started by run.sh.
// Prints one line per check; exits non-zero when any check fails.
//
// Environment: ZV_URL (panel address), ZV_PASSWORD_FILE (generated admin password),
// ZV_OUT (directory for screenshots).

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const BASE = process.env.ZV_URL;
const OUT = process.env.ZV_OUT || path.join(__dirname, 'out');
const PASSWORD = fs.readFileSync(process.env.ZV_PASSWORD_FILE, 'utf8').trim();


const XSS = '<img src=x onerror="window.__zvXss=1">\'"&';
const NEW_SITE = 'browser-check.example.org';

let failures = 0;
function report(name, err) {
  if (err) {
    failures++;
    console.log('FAIL ' + name + ': ' + (err && err.message ? err.message.split('\n')[0] : err));
  } else {
    console.log('ok   ' + name);
  }
}
async function check(name, fn) {
  try {
    await fn();
    report(name);
  } catch (e) {
    report(name, e);
  }
}
function assert(cond, msg) { if (!cond) throw new Error(msg); }

// Browser problems seen since the last reset: console errors, uncaught exceptions,
// requests that failed or answered with an error status.
function watchProblems(page) {
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  page.on('requestfailed', (r) => {
    // Navigations and the dashboard's polls are cut short by leaving a page; that is not a fault.
    const f = r.failure();
    if (f && /ERR_ABORTED/.test(f.errorText)) return;
    problems.push('request failed: ' + r.url() + ' ' + (f ? f.errorText : ''));
  });
  page.on('response', (r) => { if (r.status() >= 400) problems.push('HTTP ' + r.status() + ': ' + r.url()); });
  return problems;
}

async function settle(page) {
  // A page is drawn once no card still shows its loading spinner.
  await page.waitForFunction(() => {
    const v = document.getElementById('view');
    return v && v.children.length > 0 && !v.querySelector('.loading');
  }, null, { timeout: 10000 });
  await page.waitForTimeout(300);
}

async function open(page, key, params) {
  await page.evaluate(([k, p]) => go(k, p), [key, params || null]);
  await settle(page);
}

async function login(page) {
  await page.goto(BASE + '/');
  await page.waitForSelector('#login');
  await page.fill('#login input[name=password]', PASSWORD);
  await page.click('#login button');
  await page.waitForSelector('.shell');
  await settle(page);
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  // A fresh, empty profile per run: Playwright's launch gives Chromium a new temporary
  // user data directory.
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'ru-RU', colorScheme: 'light' });
  const page = await ctx.newPage();
  const problems = watchProblems(page);
  // The terminal library is fetched by the terminal page only.
  const vendor = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/vendor/')) vendor.push(new URL(r.url()).pathname); });

  await check('first load is small on the wire, a repeat visit transfers no file body, no terminal library', async () => {
    // A context of its own, so the browser cache starts empty.
    const fresh = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'ru-RU' });
    const p = await fresh.newPage();
    const files = [];
    p.on('requestfinished', async (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/')) return;
      const resp = await r.response();
      const sz = await r.sizes();
      files.push({ path: new URL(r.url()).pathname, status: resp.status(), bytes: sz.responseBodySize + sz.responseHeadersSize, body: sz.responseBodySize });
    });
    await p.goto(BASE + '/');
    await p.waitForSelector('#login');
    await p.waitForTimeout(300);
    const first = files.splice(0);
    const total = first.reduce((a, f) => a + f.bytes, 0);
    console.log('     first load: ' + first.length + ' files, ' + (total / 1024).toFixed(1) + ' KB on the wire');
    assert(first.some((f) => f.path === '/console.js'), 'console script not loaded: ' + JSON.stringify(first));
    assert(!first.some((f) => f.path.startsWith('/vendor/')), 'terminal library loaded with the shell');
    assert(total < 60 * 1024, 'first load ' + total + ' bytes');
    await p.reload();
    await p.waitForSelector('#login');
    await p.waitForTimeout(300);
    const again = files.splice(0);
    // Chromium reports a revalidated document or image with its cached status, so what counts
    // is that no body came over the wire.
    const bodies = again.filter((f) => f.body > 0);
    console.log('     repeat visit: ' + again.length + ' files, ' + again.filter((f) => f.status === 304).length + ' answered 304');
    assert(again.length >= first.length, 'repeat visit asked for ' + again.length + ' files');
    assert(!bodies.length, 'bodies sent again: ' + JSON.stringify(bodies));
    await fresh.close();
  });

  await check('login refuses a wrong password with the message', async () => {
    await page.goto(BASE + '/');
    await page.waitForSelector('#login');
    assert(await page.inputValue('#login input[name=user]') === 'admin', 'user not prefilled with admin');
    await page.fill('#login input[name=password]', 'wrong-password-123');
    await page.click('#login button');
    await page.waitForSelector('#login-err:not([hidden])', { timeout: 5000 });
    const text = await page.textContent('#login-err');
    assert(text === 'Неверный логин или пароль', 'message was ' + JSON.stringify(text));
    assert(await page.$('.shell') === null, 'shell drawn after a failed login');
  });

  await check('login with the generated password shows the shell and the demo banner', async () => {
    await page.fill('#login input[name=password]', PASSWORD);
    await page.click('#login button');
    await page.waitForSelector('.shell', { timeout: 5000 });
    const banner = await page.textContent('.demo-banner');
    assert(banner === 'Демо-режим: команды на сервере не выполняются', 'banner: ' + banner);
  });

  await check('formatting functions', async () => {
    const got = await page.evaluate(() => [
      plural(1, 'сайт', 'сайта', 'сайтов'), plural(11, 'сайт', 'сайта', 'сайтов'),
      plural(12, 'сайт', 'сайта', 'сайтов'), plural(22, 'сайт', 'сайта', 'сайтов'),
      plural(105, 'сайт', 'сайта', 'сайтов'), plural(121, 'сайт', 'сайта', 'сайтов'),
      fmtBytes(0), fmtBytes(1023), fmtBytes(1536), fmtBytes(10 * 1024 * 1024), fmtBytes(192937984),
      fmtBytes(5 * 1024 ** 5),
      fmtDate(''), fmtDate('1999-12-31T10:00:00Z'), fmtDate('garbage'),
      fmtDate(new Date(2026, 2, 5, 7, 4).toISOString()), fmtDate(new Date(2026, 2, 5, 7, 4).toISOString(), false),
      fmtDuration(59), fmtDuration(90061),
      h('<a href="x">\'&</a>'), h(null),
    ]);
    const want = ['1 сайт', '11 сайтов', '12 сайтов', '22 сайта', '105 сайтов', '121 сайт',
      '0 Б', '1023 Б', '1.5 КБ', '10 МБ', '184 МБ', '5120 ТБ',
      '—', '—', '—', '05.03.2026 07:04', '05.03.2026',
      '0 ч 0 мин', '1 д 1 ч 1 мин',
      '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&lt;/a&gt;', ''];
    const bad = want.map((w, i) => (w === got[i] ? null : i + ': ' + JSON.stringify(got[i]) + ' != ' + JSON.stringify(w))).filter(Boolean);
    assert(!bad.length, bad.join('; '));
  });

  await check('whole numbers read from typed fields', async () => {
    // [typed, fallback, wanted]: a typed 0 is a value, not a reason to fall back.
    const cases = [[' 42 ', 7, 42], ['0', 7, 0], ['-5', 7, -5], ['64 МБ', 7, 64], ['', 7, 7], ['   ', 7, 7],
      ['abc', 7, 7], ['МБ 64', 7, 7], [null, 7, 7], [undefined, 7, 7], [2121, 7, 2121], ['12', undefined, 12], ['x', undefined, 0]];
    const got = await page.evaluate((cs) => cs.map(([v, d]) => (d === undefined ? intOr(v) : intOr(v, d))), cases);
    const bad = cases.map(([v, d, w], i) => (got[i] === w ? null : JSON.stringify(v) + ' (or ' + d + ') gave ' + got[i] + ', want ' + w)).filter(Boolean);
    assert(!bad.length, bad.join('; '));
  });

  await check('dashboard shows the sample data counts and the unread notice', async () => {
    await open(page, 'dashboard');
    await page.waitForFunction(() => document.querySelector('[data-t="sites"]').textContent !== '—', null, { timeout: 5000 });
    const t = await page.evaluate(() => ({
      sites: document.querySelector('[data-t="sites"]').textContent,
      dbs: document.querySelector('[data-t="dbs"]').textContent,
      ftp: document.querySelector('[data-t="ftp"]').textContent,
      warnings: document.querySelector('[data-t="warnings"]').textContent,
      badge: document.getElementById('badge').hidden ? '' : document.getElementById('badge').textContent,
      status: document.querySelector('[data-status]').textContent,
    }));
    assert(t.sites === '3' && t.dbs === '2' && t.ftp === '1', 'counts ' + JSON.stringify(t));
    assert(t.warnings === '1' && t.badge === '1', 'unread ' + JSON.stringify(t));
    assert(t.status.startsWith('Обновлено: '), 'status line ' + t.status);
  });

  // Every page the console registers, in menu order first, is visited: a new page is
  // covered without naming it here.
  const PAGES = await page.evaluate(() => {
    const menu = NAV.map((n) => n.key).filter((k) => App.pages[k]);
    return menu.concat(Object.keys(App.pages).filter((k) => !menu.includes(k)));
  });
  await check('every menu entry has its page (' + PAGES.length + ' pages)', async () => {
    const missing = await page.evaluate(() => NAV.filter((n) => n.key !== '-' && !App.pages[n.key]).map((n) => n.key));
    assert(!missing.length, 'menu entries without a page: ' + missing.join(', '));
    assert(PAGES.length >= 24, 'only ' + PAGES.length + ' pages');
  });

  problems.length = 0;
  for (const key of PAGES) {
    await check('page ' + key + ' opens cleanly (light) ', async () => {
      problems.length = 0;
      vendor.length = 0;
      await open(page, key);
      await page.waitForTimeout(700);
      if (key === 'shell') assert(vendor.includes('/vendor/xterm.js') && vendor.includes('/vendor/addon-fit.js'), 'terminal library not loaded: ' + vendor);
      else assert(!vendor.length, 'terminal library loaded by ' + key);
      await page.screenshot({ path: path.join(OUT, key + '-light.png'), fullPage: true });
      assert(!problems.length, problems.join(' | '));
      const title = await page.textContent('#view h1');
      assert(title && title.trim(), 'no page header');
    });
  }

  await check('theme switch turns the dark palette on and remembers it', async () => {
    await page.click('#theme');
    const r = await page.evaluate(() => ({
      attr: document.documentElement.getAttribute('data-theme'),
      stored: localStorage.getItem('zenivolta.theme'),
      bg: getComputedStyle(document.body).backgroundColor,
    }));
    assert(r.attr === 'dark' && r.stored === '"dark"', JSON.stringify(r));
    assert(r.bg === 'rgb(15, 20, 36)', 'dark background not applied: ' + r.bg);
    await page.reload();
    await page.waitForSelector('.shell');
    assert(await page.evaluate(() => document.documentElement.getAttribute('data-theme')) === 'dark', 'theme lost on reload');
  });

  for (const key of PAGES) {
    await check('page ' + key + ' opens cleanly (dark)', async () => {
      problems.length = 0;
      await open(page, key);
      await page.waitForTimeout(700);
      await page.screenshot({ path: path.join(OUT, key + '-dark.png'), fullPage: true });
      assert(!problems.length, problems.join(' | '));
    });
  }
  await page.click('#theme');

  await check('a site created through the form is followed to "Готово" in the job window', async () => {
    await open(page, 'sites');
    await page.click('.head-acts button:has-text("Создать сайт")');
    await page.waitForSelector('.drawer-wrap input[data-i="0"]');
    await page.fill('.drawer-wrap input[data-i="0"]', NEW_SITE);
    await page.click('.drawer-wrap [data-ok]');
    await page.waitForSelector('.modal [data-status]');
    await page.waitForFunction(() => {
      const s = document.querySelector('.modal [data-status]');
      return s && (s.textContent === 'Готово' || s.textContent === 'Операция не выполнена');
    }, null, { timeout: 30000 });
    const st = await page.evaluate(() => ({
      status: document.querySelector('.modal [data-status]').textContent,
      result: document.querySelector('.modal [data-result]').textContent,
      time: document.querySelector('.modal [data-time]').textContent,
      button: document.querySelector('.modal [data-close-btn]').textContent,
    }));
    assert(st.status === 'Готово', 'job ended: ' + JSON.stringify(st));
    assert(/^Прошло: \d+ с · завершено$/.test(st.time), 'time line ' + st.time);
    assert(st.button === 'Закрыть и обновить', 'button ' + st.button);
    await page.click('.modal [data-close-btn]');
    await settle(page);
    assert((await page.textContent('#view .tbl')).includes(NEW_SITE), 'new site not listed');
  });

  const rowSel = '#view .tbl tbody tr:has-text("' + NEW_SITE + '")';
  await check('suspending and resuming the site', async () => {
    await page.click(rowSel + ' button[title="Выключить"]');
    await page.waitForSelector(rowSel + ' .tag:has-text("выключен")', { timeout: 5000 });
    await page.click(rowSel + ' button[title="Включить"]');
    await page.waitForSelector(rowSel + ' .tag:has-text("работает")', { timeout: 5000 });
  });

  await check('custom nginx rules open with the final configuration', async () => {
    await page.click(rowSel + ' button[title="Свои правила nginx"]');
    await page.waitForSelector('.drawer-wrap textarea');
    const title = await page.textContent('.drawer-wrap h3');
    assert(title === 'nginx: ' + NEW_SITE, 'title ' + title);
    const label = await page.textContent('.drawer-wrap .field > span');
    assert(label === 'Свои правила (вставляются внутрь server {})', 'label ' + label);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.drawer-wrap', { state: 'detached' });
  });

  await require('./flows')({ page, check, assert, open, settle, XSS })();

  await check('a hostile value journaled by the server is shown literally on the operations page', async () => {
    await page.evaluate((v) => api('sites.suspend', { domain: v, suspend: true }).catch(() => {}), XSS);
    await open(page, 'oplog');
    const r = await page.evaluate((v) => ({
      cells: Array.from(document.querySelectorAll('#view td')).map((td) => td.textContent),
      imgs: document.querySelectorAll('#view img').length,
      xss: window.__zvXss,
    }), XSS);
    assert(r.cells.includes(XSS), 'value not shown literally');
    assert(r.imgs === 0 && r.xss === undefined, 'markup from the server was interpreted');
    await page.fill('#view [data-q]', 'onerror');
    await page.waitForTimeout(700);
    const found = await page.evaluate(() => document.querySelectorAll('#view tbody tr').length);
    assert(found >= 1, 'search did not find the entry');
  });

  await check('a slow earlier search answer does not overwrite the newer one', async () => {
    const row = (action) => ({ time: new Date().toISOString(), action, object: '', status: 'ok', user: 'admin', ip: '127.0.0.1', ms: 1 });
    let slowAnswered;
    const slowDone = new Promise((res) => { slowAnswered = res; });
    await page.route('**/api/logs.ops', async (r) => {
      const q = JSON.parse(r.request().postData() || '{}').q;
      if (q === 'slow-first') {
        await new Promise((res) => setTimeout(res, 1500));
        await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: [row('older answer')] }) });
        slowAnswered();
      } else if (q === 'fast-second') {
        await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: [row('newer answer')] }) });
      } else {
        await r.continue();
      }
    });
    try {
      await open(page, 'oplog');
      const asked = page.waitForRequest((r) => r.url().endsWith('/api/logs.ops') && (r.postData() || '').includes('slow-first'));
      await page.fill('#view [data-q]', 'slow-first');
      await asked;
      await page.fill('#view [data-q]', 'fast-second');
      await page.waitForSelector('#view td:text-is("newer answer")', { timeout: 5000 });
      await slowDone;
      await page.waitForTimeout(300);
      const cells = await page.$$eval('#view td', (tds) => tds.map((td) => td.textContent));
      assert(cells.includes('newer answer') && !cells.includes('older answer'), 'table shows ' + JSON.stringify(cells));
    } finally {
      await page.unroute('**/api/logs.ops');
    }
  });

  await check('the panel address form opens from the server information page', async () => {
    await open(page, 'info');
    await page.click('.head-acts button:has-text("Адрес и SSL панели")');
    await page.waitForSelector('.drawer-wrap h3:text-is("Адрес и SSL панели")', { timeout: 5000 });
    const labels = () => page.$$eval('.drawer-wrap .field > span', (s) => s.map((x) => x.textContent));
    const le = await labels();
    assert(le.includes('E-mail для Let’s Encrypt') && !le.includes('SSL-сертификат *'), 'fields ' + JSON.stringify(le));
    await page.click('.drawer-wrap .seg button:text-is("Выбрать из SSL-сертификатов")');
    const existing = await labels();
    assert(existing.includes('SSL-сертификат *') && !existing.includes('E-mail для Let’s Encrypt'), 'fields ' + JSON.stringify(existing));
    await page.keyboard.press('Escape');
    await page.waitForSelector('.drawer-wrap', { state: 'detached' });
  });

  await check('the ninth page opened drops the oldest tab', async () => {
    await page.evaluate(() => localStorage.setItem('zenivolta.tabs', '[]'));
    const order = ['sites', 'ssl', 'php', 'oplog', 'visits', 'wwwlogs', 'resources', 'traffic', 'notices'];
    for (const k of order) await open(page, k);
    const tabs = await page.evaluate(() => Array.from(document.querySelectorAll('#tabs .tab[data-k]')).map((t) => t.dataset.k));
    assert(JSON.stringify(tabs) === JSON.stringify(order.slice(1)), 'tabs ' + JSON.stringify(tabs));
    await open(page, 'dashboard');
    const after = await page.evaluate(() => JSON.parse(localStorage.getItem('zenivolta.tabs')));
    assert(after.length === 8 && !after.includes('dashboard'), 'dashboard became a tab');
  });

  await check('new=1 opens the site form once and leaves the address', async () => {
    await page.goto(BASE + '/#/sites?new=1');
    await page.waitForSelector('.drawer-wrap h3:has-text("Создать сайт")', { timeout: 5000 });
    const hash = await page.evaluate(() => location.hash);
    assert(hash === '#/sites', 'hash still ' + hash);
    await page.reload();
    await page.waitForSelector('.shell');
    await settle(page);
    await page.waitForTimeout(500);
    assert(await page.$('.drawer-wrap') === null, 'form reopened after reload');
  });

  await check('an API error is shown as a toast and the page stays usable', async () => {
    await page.route('**/api/ssl.list', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"error":"Проверочная ошибка"}' }));
    await page.evaluate(() => go('ssl'));
    await page.waitForSelector('.toast.err:has-text("Проверочная ошибка")', { timeout: 5000 });
    await page.unroute('**/api/ssl.list');
    await open(page, 'sites');
    assert((await page.textContent('#view h1')) === 'Сайты', 'navigation broken after an error');
  });

  await check('a slow answer of a page that was left does not draw into the next page', async () => {
    await page.route('**/api/sites.list', async (r) => {
      await new Promise((res) => setTimeout(res, 1500));
      await r.continue();
    });
    await page.evaluate(() => go('sites'));
    await page.waitForTimeout(200);
    await open(page, 'visits');
    await page.waitForTimeout(2000);
    await page.unroute('**/api/sites.list');
    const text = await page.textContent('#view');
    assert(!text.includes(NEW_SITE) && (await page.textContent('#view h1')) === 'Журнал посещений', 'sites drawn into the visits page');
  });

  await check('a 390 px viewport turns the sidebar into a slide-in menu', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await open(page, 'dashboard');
    const hiddenBox = await page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().right);
    assert(hiddenBox <= 0, 'sidebar visible while closed (right=' + hiddenBox + ')');
    assert(await page.isVisible('.mobilebar #menu-btn'), 'no mobile bar');
    await page.screenshot({ path: path.join(OUT, 'mobile-closed.png') });
    await page.click('#menu-btn');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0, null, { timeout: 3000 });
    await page.screenshot({ path: path.join(OUT, 'mobile-menu.png') });
    await page.click('.menu a[data-k="ssl"]');
    await settle(page);
    assert(!(await page.evaluate(() => document.body.classList.contains('menu-open'))), 'menu stayed open after navigating');
    assert((await page.textContent('#view h1')) === 'SSL-сертификаты', 'menu entry did not navigate');
    await page.click('#menu-btn');
    await page.mouse.click(380, 600);
    assert(!(await page.evaluate(() => document.body.classList.contains('menu-open'))), 'click outside did not close the menu');
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  await check('a 401 returns to the login card', async () => {
    await ctx.clearCookies();
    await page.evaluate(() => go('php'));
    await page.waitForSelector('#login', { timeout: 5000 });
    assert(await page.$('.shell') === null, 'shell still drawn');
    await page.fill('#login input[name=password]', PASSWORD);
    await page.click('#login button');
    await page.waitForSelector('.shell', { timeout: 5000 });
  });

  await browser.close();
  if (failures) {
    process.exit(1);
  }
}

main().catch((e) => {
  console.log('FAIL browser run: ' + e.message);
  process.exit(1);
});
