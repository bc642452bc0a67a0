'use strict';
// Section pages: dashboard, sites, certificates, PHP, journals and monitoring.

// ---------- dashboard ----------

function tone(pct) {
  if (pct === null || pct === undefined || !isFinite(pct)) return '';
  if (pct >= 90) return 'err';
  if (pct >= 75) return 'warn';
  return 'ok';
}

const RING_LEN = 2 * Math.PI * 42;

function ringHTML(g) {
  return '<a class="gauge" href="#/' + g.link + '" data-g="' + g.key + '"' + (g.tip ? ' title="' + h(g.tip) + '"' : '') + '>' +
    '<svg viewBox="0 0 100 100" class="ring"><circle cx="50" cy="50" r="42" class="ring-bg"/>' +
    '<circle cx="50" cy="50" r="42" class="ring-fg" data-ring style="opacity:0" stroke-dasharray="0 ' + RING_LEN.toFixed(1) + '" transform="rotate(-90 50 50)"/></svg>' +
    '<div class="gauge-val" data-val>—</div>' +
    '<div class="gauge-name">' + h(g.name) + '</div>' +
    '<div class="gauge-detail" data-detail>нет данных</div>' +
    '<div class="gauge-note muted">' + h(g.note) + '</div></a>';
}

const GAUGES = [
  { key: 'load', name: 'Нагрузка', link: 'resources', note: 'За 1 / 5 / 15 минут',
    tip: 'Средняя нагрузка за минуту / число логических ядер × 100. Может превышать 100%.' },
  { key: 'cpu', name: 'CPU', link: 'resources', note: 'Использование процессора' },
  { key: 'ram', name: 'RAM', link: 'resources', note: 'Использовано / всего' },
  { key: 'disk', name: 'Диск /', link: 'disk', note: 'Использовано / всего' },
];

function gaugeValues(d) {
  const out = {};
  const load = Array.isArray(d.load) ? d.load : [];
  const cores = Number(d.cores) || 0;
  out.load = {
    pct: load.length && cores > 0 ? (Number(load[0]) / cores) * 100 : null,
    detail: load.length ? load.map((x) => Number(x).toFixed(2)).join(' / ') : null,
  };
  out.cpu = {
    pct: d.cpu === null || d.cpu === undefined ? null : Number(d.cpu),
    detail: cores ? plural(cores, 'логическое ядро', 'логических ядра', 'логических ядер') : null,
  };
  const ratio = (used, total) => (Number(total) > 0 ? (Number(used) / Number(total)) * 100 : null);
  out.ram = {
    pct: ratio(d.mem_used, d.mem_total),
    detail: Number(d.mem_total) > 0 ? fmtBytes(d.mem_used) + ' / ' + fmtBytes(d.mem_total) : 'Нет данных',
  };
  out.disk = {
    pct: ratio(d.disk_used, d.disk_total),
    detail: Number(d.disk_total) > 0 ? fmtBytes(d.disk_used) + ' / ' + fmtBytes(d.disk_total) : 'Нет данных',
  };
  return out;
}

function setText(node, text) { if (node && node.textContent !== text) node.textContent = text; }

function updateDashboard(box, d) {
  const vals = gaugeValues(d);
  for (const g of GAUGES) {
    const node = box.querySelector('[data-g="' + g.key + '"]');
    const v = vals[g.key];
    const has = v.pct !== null && isFinite(v.pct);
    setText(node.querySelector('[data-val]'), has ? Math.round(v.pct) + '%' : '—');
    setText(node.querySelector('[data-detail]'), v.detail || 'нет данных');
    const len = has ? Math.min(100, Math.max(0, v.pct)) / 100 * RING_LEN : 0;
    const ring = node.querySelector('[data-ring]');
    ring.setAttribute('stroke-dasharray', len.toFixed(1) + ' ' + RING_LEN.toFixed(1));
    // A round cap would still draw a dot for an empty ring.
    ring.style.opacity = len > 0 ? '1' : '0';
    const t = has ? tone(v.pct) : '';
    ['ok', 'warn', 'err'].forEach((c) => node.classList.toggle(c, c === t));
  }
  const set = (k, v) => setText(box.querySelector('[data-t="' + k + '"]'), String(v));
  set('sites', Number(d.sites) || 0);
  set('sites-sub', 'Включено: ' + (Number(d.enabled) || 0) + ' · Отключено: ' + (Number(d.suspended) || 0));
  set('ftp', Number(d.ftp) || 0);
  set('dbs', Number(d.dbs) || 0);
  set('warnings', Number(d.warnings) || 0);
}

const SHORTCUTS = [
  { key: 'sites', title: 'Сайты', items: [
    ['Создать сайт', 'globe', 'sites', { new: 1 }, true], ['Сайты', 'globe', 'sites'],
    ['Создать DNS домен', 'dns', 'dns', { new: 1 }, true], ['Управление DNS', 'dns', 'dns']] },
  { key: 'files', title: 'Файлы', items: [
    ['Менеджер файлов', 'folder', 'files'], ['Использование диска', 'disk', 'disk'],
    ['Создать резервную копию', 'backup', 'backups', { new: 1 }, true], ['Резервные копии', 'backup', 'backups'],
    ['Импорт пользователя', 'importuser', null, null, false, true]] },
  { key: 'mail', title: 'Почта', items: [
    ['Создать ящик', 'mail', 'mail', { new: 1 }, true], ['Почтовые ящики', 'mail', 'mail'],
    ['Создать почтовый домен', 'maildomain', 'mail', { domain: 1 }, true], ['Почтовые домены', 'maildomain', 'mail']] },
  { key: 'db', title: 'Базы данных', items: [
    ['Создать базу данных', 'database', 'db', { new: 1 }, true], ['Базы данных', 'database', 'db'],
    ['phpMyAdmin', 'phpmyadmin', '/phpmyadmin/'], ['Серверы баз данных', 'server', 'dbservers']] },
  { key: 'monitoring', title: 'Мониторинг и журналы', items: [
    ['Журнал операций', 'oplog', 'oplog'], ['Журнал посещений', 'visits', 'visits'],
    ['Журналы WWW-запросов', 'wwwlog', 'wwwlogs'], ['Использование трафика', 'traffic', 'traffic'],
    ['Потребление ресурсов', 'resources', 'resources'], ['Уведомления', 'bell', 'notices']] },
  { key: 'ssl', title: 'SSL-сертификаты', items: [
    ['Выпустить Let’s Encrypt', 'leplus', 'ssl', { le: 1 }, true], ['Сгенерировать самоподписанный', 'shieldplus', 'ssl', { self: 1 }, true],
    ['Добавить существующий', 'shieldcert', 'ssl', { import: 1 }, true], ['SSL-сертификаты', 'lock', 'ssl']] },
  { key: 'system', title: 'Система', items: [
    ['PHP', 'php', 'php'], ['Информация о сервере', 'info', 'info'], ['IP -адреса', 'ip', 'ips']] },
  { key: 'extra', title: 'Дополнительные возможности', items: [
    ['Shell-клиент', 'terminal', 'shell'], ['Планировщик CRON', 'cron', 'cron']] },
  { key: 'ftp', title: 'FTP-пользователи', items: [
    ['Создать FTP-пользователя', 'ftp', 'ftp', { new: 1 }, true], ['FTP-пользователи', 'ftp', 'ftp']] },
];
DASH_CARDS.push(...SHORTCUTS);

function shortcutHTML([label, ic, target, params, create, soon]) {
  const body = '<span class="sc-ic">' + icon(ic) + (create ? '<span class="plus-badge">' + icon('plus') + '</span>' : '') + '</span><span>' + h(label) + '</span>';
  if (soon) return '<span class="shortcut soon" title="' + h(SOON_TEXT) + '">' + body + '</span>';
  if (target.startsWith('/')) return '<a class="shortcut" href="' + h(target) + '" target="_blank" rel="noopener">' + body + '</a>';
  return '<a class="shortcut" href="' + h(hashFor(target, params)) + '">' + body + '</a>';
}

page('dashboard', {
  title: 'Дашборд',
  async render(view) {
    head(view, 'Главная');
    const live = el('<div class="card live"><div class="gauges">' + GAUGES.map(ringHTML).join('') + '</div>' +
      '<h2>Обзор сервера</h2><div class="tiles">' +
      '<a class="tile" href="#/sites"><div class="tile-name">Сайты</div><div class="tile-num" data-t="sites">—</div><div class="muted" data-t="sites-sub"></div></a>' +
      '<a class="tile" href="#/ftp"><div class="tile-name">FTP</div><div class="tile-num" data-t="ftp">—</div><div class="muted">Учётные записи</div></a>' +
      '<a class="tile" href="#/db"><div class="tile-name">Базы данных</div><div class="tile-num" data-t="dbs">—</div><div class="muted">Создано в панели</div></a>' +
      '<a class="tile" href="#/notices"><div class="tile-name">Предупреждения</div><div class="tile-num" data-t="warnings">—</div><div class="muted">Непрочитанные предупреждения и ошибки</div></a>' +
      '</div><div class="status muted" data-status>Загружаю показатели сервера…</div></div>');
    view.appendChild(live);

    const collapsed = store.get('collapsed', {}) || {};
    for (const c of SHORTCUTS) {
      const card = el('<div class="card dash-card' + (collapsed[c.key] ? ' collapsed' : '') + '" data-card="' + c.key + '">' +
        '<button class="card-toggle">' + icon('chevdown') + '<h2>' + h(c.title) + '</h2></button>' +
        '<div class="shortcuts">' + c.items.map(shortcutHTML).join('') + '</div></div>');
      card.querySelector('.card-toggle').addEventListener('click', () => {
        const st = store.get('collapsed', {}) || {};
        st[c.key] = !card.classList.contains('collapsed');
        store.set('collapsed', st);
        card.classList.toggle('collapsed', st[c.key]);
      });
      view.appendChild(card);
    }

    let busy = false;
    const status = live.querySelector('[data-status]');
    const tick = async () => {
      if (busy) return;
      busy = true;
      try {
        const d = await api('stats.dashboard');
        if (!view.isConnected) return;
        updateDashboard(live, d || {});
        const upd = parseDate(d && d.updated) || new Date();
        setText(status, 'Обновлено: ' + upd.toLocaleTimeString('ru-RU') + ' · каждую секунду');
      } catch (e) {
        if (view.isConnected) setText(status, 'Не удалось обновить показатели: ' + e.message + '. Повторная попытка через секунду.');
      } finally {
        busy = false;
      }
    };
    tick();
    every(1000, tick, view);
  },
});

page('import', {
  title: 'Импорт данных',
  async render(view) {
    head(view, 'Импорт данных');
    const body = panel(view, '');
    table(body, { rows: [], empty: { icon: 'importuser', title: 'Раздел в разработке',
      text: 'Перенос сайтов, баз данных и почты с другого сервера появится во втором этапе.' } });
  },
});

// ---------- sites ----------

const BACKEND_NAMES = { apache: 'Apache', openlitespeed: 'OpenLiteSpeed' };
const CERT_TYPES = { le: 'Let’s Encrypt', self: 'самоподписанный', custom: 'свой' };

function daysLeft(expires) {
  const d = parseDate(expires);
  if (!d) return null;
  return Math.trunc((d.getTime() - Date.now()) / 86400000);
}

function siteModeText(s) {
  if (s.mode === 'proxy') return 'прокси';
  if (s.mode === 'static') return 'статика';
  return 'PHP ' + (s.php || '') + ' · ' + (BACKEND_NAMES[s.backend] || 'nginx');
}

function siteSSLCell(r) {
  const s = r.site;
  if (!s.ssl || !r.ssl_expires) return h(s.auto_ssl ? 'авто: ждёт DNS' : 'нет');
  const days = daysLeft(r.ssl_expires);
  return '<span class="ssl-cell' + (days !== null && days < 14 ? ' warn' : '') + '">' + icon('lock') +
    h(days === null ? '—' : days + ' дн.') + '</span>' + (s.auto_ssl ? ' ' + tag('авто') : '');
}

function versionSortDesc(list) {
  return list.slice().sort((a, b) => {
    const pa = String(a).split('.').map(Number);
    const pb = String(b).split('.').map(Number);
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const d = (pb[i] || 0) - (pa[i] || 0);
      if (d) return d;
    }
    return 0;
  });
}

async function siteForm(site) {
  const f = await api('sites.form');
  const edit = !!site;
  const installed = f.php || [];
  const all = versionSortDesc(f.php_all && f.php_all.length ? f.php_all : installed);
  let mode = 'php';
  if (site) {
    mode = site.mode || 'php';
    if (mode === 'php' && (site.backend === 'apache' || site.backend === 'openlitespeed')) mode = site.backend;
  }
  const phpModes = ['php', 'apache', 'openlitespeed'];
  const certOpts = [['', 'Без SSL']].concat((f.certs || []).map((c) => [c.name, c.name + ' (' + (CERT_TYPES[c.type] || c.type) + ')']));
  const fields = [
    { name: 'domain', label: 'Домен', value: site ? site.domain : '', readonly: edit, required: true,
      hint: edit ? '' : 'Можно кириллицей: пример.рф' },
    { name: 'add_www', label: 'Добавить www-алиас', type: 'checkbox', value: true, show: () => !edit },
    { name: 'aliases', label: 'Алиасы (через пробел)', value: site ? (site.aliases || []).join(' ') : '' },
    { name: 'user', label: 'Владелец (системный пользователь)', type: 'select', value: '', show: () => !edit,
      options: [['', 'Новый пользователь (по имени домена)']].concat((f.users || []).map((u) => [u, u])) },
    { name: 'mode', label: 'Режим работы', type: 'seg', value: mode,
      options: [['php', 'nginx + PHP-FPM'], ['apache', 'nginx + Apache'], ['openlitespeed', 'nginx + OpenLiteSpeed'],
        ['static', 'Только статика'], ['proxy', 'Прокси']],
      hint: 'Apache поддерживает .htaccess; OpenLiteSpeed — правила Rewrite в .htaccess. Во всех режимах PHP работает через PHP-FPM. OpenLiteSpeed устанавливается при первом выборе. После изменения .htaccess перезапустите OpenLiteSpeed в разделе «Информация о сервере».' },
    { name: 'php', label: 'Версия PHP', type: 'select', value: (site && site.php) || f.default_php || '8.3',
      show: (v) => phpModes.includes(v.mode),
      options: all.map((v) => [v, 'PHP ' + v + (installed.includes(v) ? '' : ' — будет установлена')]),
      hintHTML: true, hint: 'Недостающая версия устанавливается автоматически, это занимает 2–5 минут. Версии PHP — в разделе <a href="#/php">PHP</a>.' },
    { name: 'try_index', label: 'Все запросы на index.php (ЧПУ)', type: 'checkbox', value: site ? !!site.try_index : true,
      show: (v) => v.mode === 'php' },
    { name: 'proxy_to', label: 'Адрес приложения', value: site ? site.proxy_to || '' : '', placeholder: 'http://127.0.0.1:3000',
      show: (v) => v.mode === 'proxy' },
    { type: 'section', label: 'SSL' },
    { name: 'create_zone', label: 'Создать DNS-зону для домена', type: 'checkbox', value: false, show: () => !edit,
      hint: 'Для поддомена существующей зоны A-записи добавятся автоматически' },
    { name: 'auto_ssl', label: 'Автоматический SSL (Let’s Encrypt)', type: 'checkbox', value: site ? !!site.auto_ssl : true },
    { name: 'email', label: 'E-mail для Let’s Encrypt (необязательно)', value: f.email || '', show: (v) => v.auto_ssl && !f.email },
    { name: 'ssl', label: 'Сертификат', type: 'select', value: site ? site.ssl || '' : '', options: certOpts, show: () => edit },
    { name: 'redirect_https', label: 'Перенаправлять HTTP → HTTPS', type: 'checkbox', value: site ? !!site.redirect_https : true },
    { type: 'section', label: 'Дополнительно' },
    { name: 'www_redirect', label: 'Перенаправление www', type: 'select', value: site ? site.www_redirect || '' : 'from_www',
      options: [['', 'Нет'], ['from_www', 'www.домен → домен'], ['to_www', 'домен → www.домен']] },
    { name: 'gzip', label: 'Сжатие gzip', type: 'checkbox', value: site ? !!site.gzip : true },
    { name: 'static_expires', label: 'Кэширование статики в браузере', type: 'select', value: site ? site.static_expires || '' : '30d',
      options: [['', 'Не задавать'], '1d', '7d', '30d', '365d'], show: (v) => v.mode !== 'proxy' },
    { name: 'max_body', label: 'Максимальный размер загрузки, МБ', value: String(site && site.max_body ? site.max_body : 64) },
    { name: 'index', label: 'Индексные файлы', value: (site && site.index) || 'index.php index.html', show: (v) => v.mode !== 'proxy' },
    { name: 'root', label: 'Корневая папка', value: site ? site.root || '' : '', show: () => edit },
  ];
  openForm(edit ? 'Сайт ' + site.domain : 'Создать сайт', fields, async (v) => {
    const body = Object.assign({}, v);
    const n = parseInt(String(v.max_body).trim(), 10);
    body.max_body = isNaN(n) ? 64 : n;
    if (v.mode === 'apache' || v.mode === 'openlitespeed') {
      body.mode = 'php';
      body.backend = v.mode;
    } else {
      body.backend = '';
    }
    if (edit) {
      body.edit = true;
      body.domain = site.domain;
    }
    if (phpModes.includes(v.mode) && v.php && !installed.includes(v.php)) {
      toast('Устанавливаю PHP ' + v.php + ' — это займёт несколько минут…', 'info');
    }
    if (v.mode === 'apache' && !f.apache) toast('Устанавливаю Apache…', 'info');
    if (v.mode === 'openlitespeed' && !f.openlitespeed) toast('Устанавливаю OpenLiteSpeed — это займёт несколько минут…', 'info');
    const r = await api('sites.start', body);
    watchJob(r.job);
  }, edit ? 'Сохранить' : 'Создать');
}

async function customRules(domain) {
  const g = await api('sites.get', { domain });
  openForm('nginx: ' + domain, [
    { name: 'text', label: 'Свои правила (вставляются внутрь server {})', type: 'textarea', rows: 14, value: g.custom || '' },
    { type: 'html', html: '<div class="fsec">Итоговая конфигурация</div><pre class="out vhost">' + h(g.vhost || '') + '</pre>' },
  ], async (v) => {
    await api('sites.custom.save', { domain, text: v.text });
    toast('Сохранено, nginx перезагружен');
  }, 'Сохранить', true);
}

page('sites', {
  title: 'Сайты',
  async render(view, params) {
    head(view, 'Сайты', '', [
      { label: 'Создать сайт', icon: 'plus', primary: true, fn: () => siteForm(null) },
      { label: 'Задачи', icon: 'clock', fn: () => go('jobs') },
    ]);
    const body = panel(view, '');
    const rows = (await api('sites.list')) || [];
    if (!view.isConnected) return;
    table(body, {
      cols: [
        { t: 'Домен', f: (r) => '<b>' + h(r.unicode || r.site.domain) + '</b>' +
          ((r.site.aliases || []).length ? '<div class="muted small">' + h(r.site.aliases.join(', ')) + '</div>' : '') },
        { t: 'Владелец', f: (r) => h(r.site.user) },
        { t: 'Режим', f: (r) => h(siteModeText(r.site)) },
        { t: 'SSL', f: siteSSLCell },
        { t: 'Состояние', f: (r) => (r.site.suspended ? tag('выключен', 'warn') : tag('работает', 'ok')) },
      ],
      rows,
      actions: (r) => [
        { icon: 'external', title: 'Открыть сайт', fn: () => window.open((r.site.ssl ? 'https://' : 'http://') + r.site.domain + '/', '_blank', 'noopener') },
        { icon: 'folder', title: 'Файлы сайта', fn: () => go('files', { path: r.site.root }) },
        { icon: 'code', title: 'Свои правила nginx', fn: () => customRules(r.site.domain) },
        { icon: 'wwwlog', title: 'Журналы', fn: () => go('wwwlogs', { site: r.site.domain }) },
        { icon: r.site.suspended ? 'play' : 'pause', title: r.site.suspended ? 'Включить' : 'Выключить', fn: async () => {
          await api('sites.suspend', { domain: r.site.domain, suspend: !r.site.suspended });
          route();
        } },
        { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
          const name = r.unicode || r.site.domain;
          const ok = await confirmBox('Удалить сайт ' + name + '?', 'Конфигурация nginx и PHP будет удалена. Базы данных и сертификаты остаются.',
            { extra: '<label class="fcheck"><input type="checkbox" name="files"> <span>Удалить и файлы сайта</span></label>' });
          if (!ok) return;
          await api('sites.delete', { domain: r.site.domain, files: !!ok.files });
          toast('Сайт удалён');
          route();
        } },
      ],
      onRow: (r) => siteForm(r.site),
      empty: { icon: 'globe', title: 'Сайтов пока нет', html: '<button class="btn primary" data-first>' + icon('plus') + '<span>Создать первый сайт</span></button>' },
    });
    const first = body.querySelector('[data-first]');
    if (first) first.addEventListener('click', () => siteForm(null).catch(fail));
    if (params.new) await siteForm(null);
  },
});

// ---------- SSL certificates ----------

async function sslSites() {
  const rows = (await api('sites.list')) || [];
  return rows.map((r) => r.site.domain);
}

async function leForm() {
  const [sites, form] = await Promise.all([sslSites(), api('sites.form').catch(() => ({}))]);
  if (!sites.length) { toast('Сначала создайте сайт', 'err'); return; }
  openForm('Выпустить Let’s Encrypt', [
    { name: 'site', label: 'Сайт', type: 'select', value: sites[0], options: sites },
    { name: 'www', label: 'Включить www-алиас', type: 'checkbox', value: true },
    { name: 'aliases', label: 'Включить остальные алиасы', type: 'checkbox', value: true },
    { name: 'email', label: 'E-mail', value: (form && form.email) || '' },
  ], async (v) => {
    toast('Запрашиваю сертификат…', 'info');
    await api('ssl.le', v);
    toast('Сертификат выпущен и подключён');
    route();
  }, 'Выпустить');
}

async function selfForm() {
  const sites = await sslSites();
  openForm('Самоподписанный сертификат', [
    { name: 'domains', label: 'Домены или IP (через пробел)', required: true },
    { name: 'name', label: 'Имя сертификата' },
    { name: 'days', label: 'Срок, дней', value: '365' },
    { name: 'site', label: 'Подключить к сайту', type: 'select', value: '', options: [['', '— не подключать —']].concat(sites) },
  ], async (v) => {
    const n = parseInt(String(v.days).trim(), 10);
    await api('ssl.self', { domains: v.domains, name: v.name, days: isNaN(n) ? 365 : n, site: v.site });
    toast('Сертификат создан');
    route();
  }, 'Создать');
}

async function importForm() {
  const sites = await sslSites();
  openForm('Добавить свой сертификат', [
    { name: 'name', label: 'Имя сертификата' },
    { name: 'crt', label: 'Сертификат (PEM)', type: 'textarea', required: true, placeholder: '-----BEGIN CERTIFICATE-----' },
    { name: 'chain', label: 'Цепочка (CA bundle), если есть', type: 'textarea' },
    { name: 'key', label: 'Закрытый ключ', type: 'textarea', required: true, placeholder: '-----BEGIN PRIVATE KEY-----' },
    { name: 'site', label: 'Подключить к сайту', type: 'select', value: '', options: [['', '— не подключать —']].concat(sites) },
  ], async (v) => {
    await api('ssl.import', v);
    toast('Сертификат добавлен');
    route();
  }, 'Добавить', true);
}

page('ssl', {
  title: 'SSL-сертификаты',
  async render(view, params) {
    head(view, 'SSL-сертификаты', '', [
      { label: 'Let’s Encrypt', icon: 'leplus', primary: true, fn: leForm },
      { label: 'Самоподписанный', icon: 'shieldplus', fn: selfForm },
      { label: 'Добавить свой', icon: 'shieldcert', fn: importForm },
    ]);
    const body = panel(view, '');
    const rows = (await api('ssl.list')) || [];
    if (!view.isConnected) return;
    table(body, {
      cols: [
        { t: 'Имя', f: (r) => '<b>' + h(r.cert.name) + '</b><div class="muted small">' + h((r.cert.domains || []).join(', ')) + '</div>' },
        { t: 'Тип', f: (r) => h(CERT_TYPES[r.cert.type] || r.cert.type) },
        { t: 'Действует до', f: (r) => h(fmtDate(r.cert.expires, false)) + ' ' +
          (r.days < 0 ? tag('истёк', 'err') : tag(r.days + ' дн.', r.days < 14 ? 'warn' : 'ok')) },
        { t: 'Сайты', f: (r) => h((r.sites || []).join(', ')) },
      ],
      rows,
      actions: (r) => [
        r.cert.type === 'le' && { icon: 'refresh', title: 'Продлить сейчас', fn: async () => {
          toast('Продлеваю…', 'info');
          await api('ssl.renew', { name: r.cert.name });
          toast('Продлён');
          route();
        } },
        { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
          if (!(await confirmBox('Удалить сертификат ' + r.cert.name + '?', 'Сайты с этим сертификатом перейдут на HTTP.'))) return;
          await api('ssl.delete', { name: r.cert.name });
          route();
        } },
      ],
      empty: { icon: 'lock', title: 'Сертификатов нет' },
    });
    if (params.le) await leForm();
    else if (params.self) await selfForm();
    else if (params.import) await importForm();
  },
});

// ---------- PHP ----------

const PHP_INI_LABELS = {
  memory_limit: 'Лимит памяти (memory_limit)',
  upload_max_filesize: 'Максимальный размер файла (upload_max_filesize)',
  post_max_size: 'Максимальный размер POST (post_max_size)',
  max_execution_time: 'Время выполнения, с (max_execution_time)',
  max_input_time: 'Время приёма данных, с (max_input_time)',
  max_input_vars: 'Число переменных запроса (max_input_vars)',
  display_errors: 'Показывать ошибки (display_errors)',
  'date.timezone': 'Часовой пояс (date.timezone)',
  short_open_tag: 'Короткие теги <? (short_open_tag)',
  'opcache.enable': 'OPcache (opcache.enable)',
};

const PHP_EXTRAS = {
  redis: 'Redis', memcached: 'Memcached', apcu: 'APCu (кэш)', igbinary: 'igbinary', mongodb: 'MongoDB',
  pgsql: 'PostgreSQL', ldap: 'LDAP', gmp: 'GMP', imap: 'IMAP', xdebug: 'Xdebug (отладка)', tidy: 'Tidy',
  xsl: 'XSL', snmp: 'SNMP', sodium: 'Sodium',
};

function extInstalled(ext, modules) {
  const mods = (modules || []).map((m) => String(m).toLowerCase());
  if (mods.includes(ext)) return true;
  if (ext === 'pgsql' && mods.includes('pdo_pgsql')) return true;
  if (ext === 'xdebug' && mods.some((m) => m.includes('xdebug'))) return true;
  return false;
}

async function phpSettings(version) {
  const d = await api('php.ini', { version });
  const values = d.values || {};
  const mods = (d.modules || []).filter((m) => !String(m).startsWith('['));
  const fields = (d.keys || []).map((k) => ({ name: 'v:' + k, label: PHP_INI_LABELS[k] || k, value: values[k] || '' }));
  fields.push({ type: 'html', html: '<div class="hint">Файл: <code>' + h(d.ini) + '</code></div>' +
    '<div class="fsec">Загруженные модули</div><div class="tags">' + (mods.length ? mods.map((m) => tag(m)).join(' ') : '<span class="muted">—</span>') + '</div>' });
  openForm('PHP ' + version + ': настройки', fields, async (v) => {
    const out = {};
    for (const k of d.keys || []) out[k] = String(v['v:' + k] === undefined ? '' : v['v:' + k]);
    await api('php.ini.save', { version, values: out });
    toast('Сохранено, PHP-FPM перезапущен');
  }, 'Сохранить', true);
}

async function phpModules(version) {
  const d = await api('php.ini', { version });
  const extras = d.extras && d.extras.length ? d.extras : Object.keys(PHP_EXTRAS);
  const m = modal('<h3>PHP ' + h(version) + ': модули</h3><div class="ext-list">' + extras.map((x) => {
    const on = extInstalled(x, d.modules);
    return '<div class="ext-row"><span>' + h(PHP_EXTRAS[x] || x) + (on ? ' ' + tag('установлен', 'ok') : '') + '</span>' +
      '<button class="btn sm' + (on ? ' danger-text' : '') + '" data-ext="' + h(x) + '" data-remove="' + (on ? 1 : 0) + '">' + (on ? 'Удалить' : 'Установить') + '</button></div>';
  }).join('') + '</div><div class="btns"><button class="btn" data-close>Закрыть</button></div>');
  m.el.querySelectorAll('[data-ext]').forEach((b) => b.addEventListener('click', async () => {
    const ext = b.dataset.ext;
    const remove = b.dataset.remove === '1';
    b.disabled = true;
    b.innerHTML = spinner();
    try {
      await api('php.ext', { version, ext, remove });
      toast((remove ? 'Удалён ' : 'Установлен ') + ext);
      m.close();
      await phpModules(version);
    } catch (e) {
      fail(e);
      b.disabled = false;
      b.textContent = remove ? 'Удалить' : 'Установить';
    }
  }));
}

page('php', {
  title: 'PHP',
  async render(view) {
    head(view, 'PHP', 'Версии PHP-FPM, их настройки и модули');
    const body = panel(view, '');
    const load = async () => {
      const rows = (await api('php.list')) || [];
      if (!view.isConnected) return;
      table(body, {
        cols: [
          { t: 'Версия', f: (r) => '<b>PHP ' + h(r.version) + '</b>' + (r.default ? ' ' + tag('по умолчанию', 'info') : '') },
          { t: 'Состояние', f: (r) => {
            if (r.job === 'running') return spinner() + ' ' + tag('устанавливается', 'info');
            if (r.job === 'error') return tag('ошибка установки', 'err');
            if (r.installed) return r.active ? tag('работает', 'ok') : tag('остановлен', 'warn');
            return '<span class="muted">не установлен</span>';
          } },
          { t: 'Сайтов', f: (r) => h(r.sites || 0) },
        ],
        rows,
        actions: (r) => {
          if (r.job === 'running') return [];
          if (!r.installed) {
            return [{ icon: 'download', label: 'Установить', fn: async () => {
              await api('php.install', { version: r.version });
              toast('Установка PHP ' + r.version + ' началась (2–5 минут)', 'info');
              await load();
            } }];
          }
          return [
            { icon: 'edit', label: 'Настройки', fn: () => phpSettings(r.version) },
            { icon: 'php', label: 'Модули', fn: () => phpModules(r.version) },
            !r.default && { icon: 'check', title: 'Сделать версией по умолчанию', fn: async () => {
              await api('php.default', { version: r.version });
              await load();
            } },
            { icon: 'refresh', title: 'Перезапустить PHP-FPM', fn: async () => {
              await api('php.restart', { version: r.version });
              toast('Перезапущено');
              await load();
            } },
            { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
              if (!(await confirmBox('Удалить PHP ' + r.version + '?', 'Пакеты PHP ' + r.version + ' будут удалены с сервера.'))) return;
              await api('php.remove', { version: r.version });
              await load();
            } },
          ];
        },
        empty: { icon: 'php', title: 'Версий PHP нет' },
      });
      return rows;
    };
    await load();
    every(5000, async () => {
      if (body.querySelector('.spin')) await load();
    }, view);
  },
});

// ---------- journals ----------

function debounce(fn, ms) {
  let t = null;
  return (...a) => { clearTimeout(t); t = setTimeout(() => fn(...a), ms); };
}

page('oplog', {
  title: 'Журнал операций',
  async render(view) {
    head(view, 'Журнал операций', h('Все изменения, сделанные через панель'));
    const filter = el('<div class="card filters"><label class="search">' + icon('search') + '<input placeholder="Поиск" data-q></label>' +
      '<label class="fcheck"><input type="checkbox" data-err> <span>Только ошибки</span></label></div>');
    view.appendChild(filter);
    const body = panel(view, '');
    let seq = 0;
    const load = async () => {
      const my = ++seq;
      const rows = (await api('logs.ops', { q: filter.querySelector('[data-q]').value, errors: filter.querySelector('[data-err]').checked })) || [];
      if (!view.isConnected || my !== seq) return;
      table(body, {
        cols: [
          { t: 'Время', f: (r) => h(fmtTimeSec(r.time)) },
          { t: 'Операция', f: (r) => h(r.action) },
          { t: 'Объект', f: (r) => h(r.object) },
          { t: 'Результат', f: (r) => (r.status === 'ok' ? tag('успешно', 'ok') : '<span class="tag err" title="' + h(r.error) + '">ошибка</span>') },
          { t: 'Кто', f: (r) => h(r.user) + '<div class="muted small">' + h(r.ip) + '</div>' },
          { t: 'Время, мс', f: (r) => h(r.ms) },
        ],
        rows,
        onRow: (r) => { if (r.error) showOutput(r.action + ': ' + (r.object || ''), r.error); },
        empty: { icon: 'oplog', title: 'Записей нет' },
      });
    };
    const later = debounce(() => load().catch(fail), 300);
    filter.querySelector('[data-q]').addEventListener('input', later);
    filter.querySelector('[data-err]').addEventListener('change', () => load().catch(fail));
    await load();
  },
});

const VISIT_KINDS = { login: 'вход', logout: 'выход', fail: 'неверный пароль' };

page('visits', {
  title: 'Журнал посещений',
  async render(view) {
    head(view, 'Журнал посещений', h('Входы в панель и неудачные попытки'));
    const body = panel(view, '');
    const rows = (await api('logs.visits')) || [];
    if (!view.isConnected) return;
    table(body, {
      cols: [
        { t: 'Время', f: (r) => h(fmtTimeSec(r.time)) },
        { t: 'Событие', f: (r) => (r.kind === 'fail' ? tag(VISIT_KINDS.fail, 'err') : tag(VISIT_KINDS[r.kind] || r.kind, r.kind === 'login' ? 'ok' : '')) },
        { t: 'Пользователь', f: (r) => h(r.user) },
        { t: 'IP', f: (r) => h(r.ip) },
        { t: 'Браузер', f: (r) => '<span class="small ua">' + h(r.ua) + '</span>' },
      ],
      rows,
      empty: { icon: 'visits', title: 'Записей нет' },
    });
  },
});

const LOG_KINDS = { access: 'доступ', error: 'ошибки nginx', php: 'ошибки PHP' };

page('wwwlogs', {
  title: 'Журналы сайтов',
  async render(view, params) {
    head(view, 'Журналы WWW-запросов');
    const files = (await api('logs.www.files')) || [];
    if (!view.isConnected) return;
    if (!files.length) {
      table(panel(view, ''), { rows: [], empty: { icon: 'wwwlog', title: 'Сайтов пока нет' } });
      return;
    }
    let sel = files.find((f) => f.site === params.site && f.kind === 'access') || files[0];
    const bar = el('<div class="card filters">' +
      '<select data-file>' + files.map((f, i) => '<option value="' + i + '"' + (f === sel ? ' selected' : '') + '>' +
        h(f.site + ' — ' + (LOG_KINDS[f.kind] || f.kind) + ' (' + fmtBytes(f.size) + ')') + '</option>').join('') + '</select>' +
      '<label class="search">' + icon('search') + '<input placeholder="Фильтр" data-q></label>' +
      '<select data-lines>' + [100, 300, 1000, 5000].map((n) => '<option' + (n === 300 ? ' selected' : '') + '>' + n + '</option>').join('') + '</select>' +
      '<button class="btn" data-refresh>' + icon('refresh') + '<span>Обновить</span></button>' +
      '<label class="fcheck"><input type="checkbox" data-auto> <span>Автообновление</span></label></div>');
    view.appendChild(bar);
    const body = panel(view, '');
    let seq = 0;
    const load = async () => {
      const my = ++seq;
      const lines = (await api('logs.www.read', { path: sel.path, lines: Number(bar.querySelector('[data-lines]').value), q: bar.querySelector('[data-q]').value })) || [];
      if (!view.isConnected || my !== seq) return;
      body.innerHTML = '<pre class="out logview">' + h(lines.length ? lines.join('\n') : '(записей нет)') + '</pre>';
    };
    bar.querySelector('[data-file]').addEventListener('change', (e) => { sel = files[Number(e.target.value)]; load().catch(fail); });
    bar.querySelector('[data-lines]').addEventListener('change', () => load().catch(fail));
    bar.querySelector('[data-refresh]').addEventListener('click', () => load().catch(fail));
    bar.querySelector('[data-q]').addEventListener('input', debounce(() => load().catch(fail), 400));
    every(5000, async () => { if (bar.querySelector('[data-auto]').checked) await load(); }, view);
    await load();
  },
});

// ---------- charts ----------
// Small SVG drawings: a line chart over time and stacked day bars.

function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (v <= m * p) return m * p;
  return 10 * p;
}

function timeLabel(t, long) {
  const d = new Date(t * 1000);
  return long ? pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) : pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

// series: [{key, cls, label}]; opts: {max (fixed scale top), fmt (value -> text)}
function lineChart(points, series, opts) {
  if (!points || !points.length) return '<div class="chart-empty muted">Данные появятся через несколько минут</div>';
  const W = 600, H = 200, L = 56, R = 10, T = 10, B = 26;
  const t0 = points[0].t, t1 = points[points.length - 1].t;
  const span = Math.max(1, t1 - t0);
  let top = opts.max;
  if (!top) {
    let m = 0;
    for (const p of points) for (const s of series) m = Math.max(m, Number(p[s.key]) || 0);
    top = niceMax(m);
  }
  const x = (t) => L + ((t - t0) / span) * (W - L - R);
  const y = (v) => T + (1 - Math.min(1, Math.max(0, v / top))) * (H - T - B);
  let g = '';
  for (let i = 0; i <= 4; i++) {
    const v = (top * i) / 4;
    const yy = y(v).toFixed(1);
    g += '<line x1="' + L + '" x2="' + (W - R) + '" y1="' + yy + '" y2="' + yy + '" class="grid"/>' +
      '<text x="' + (L - 6) + '" y="' + yy + '" class="ax" text-anchor="end" dominant-baseline="middle">' + h(opts.fmt(v)) + '</text>';
  }
  const long = span > 2 * 86400;
  for (let i = 0; i <= 5; i++) {
    const t = t0 + (span * i) / 5;
    g += '<text x="' + x(t).toFixed(1) + '" y="' + (H - 6) + '" class="ax" text-anchor="' + (i === 0 ? 'start' : i === 5 ? 'end' : 'middle') + '">' + h(timeLabel(t, long)) + '</text>';
  }
  for (const s of series) {
    const d = points.map((p, i) => (i ? 'L' : 'M') + x(p.t).toFixed(1) + ' ' + y(Number(p[s.key]) || 0).toFixed(1)).join('');
    g += '<path d="' + d + '" class="line ' + s.cls + '"/>';
  }
  const legend = series.length > 1 ? '<div class="legend">' + series.map((s) => '<span><i class="' + s.cls + '"></i>' + h(s.label) + '</span>').join('') + '</div>' : '';
  return '<svg class="chart" viewBox="0 0 ' + W + ' ' + H + '" preserveAspectRatio="none">' + g + '</svg>' + legend;
}

function barTone(pct) { return pct > 90 ? 'err' : pct > 75 ? 'warn' : ''; }

function barHTML(used, total) {
  const pct = total > 0 ? (used / total) * 100 : 0;
  return '<div class="bar ' + barTone(pct) + '"><i style="width:' + Math.min(100, pct).toFixed(1) + '%"></i></div>';
}

page('resources', {
  title: 'Потребление ресурсов',
  async render(view) {
    head(view, 'Потребление ресурсов');
    let hours = Number(store.get('res.hours', 24));
    if (![1, 6, 24, 168].includes(hours)) hours = 24;
    const seg = el('<div class="card filters"><div class="seg">' + [[1, '1 час'], [6, '6 часов'], [24, '24 часа'], [168, '7 дней']]
      .map(([v, t]) => '<button data-h="' + v + '" class="' + (v === hours ? 'on' : '') + '">' + t + '</button>').join('') + '</div></div>');
    view.appendChild(seg);
    const tiles = el('<div class="tiles res-tiles"></div>');
    view.appendChild(tiles);
    const grid = el('<div class="charts"></div>');
    view.appendChild(grid);
    const card = (title) => { const c = el('<div class="card"><h2>' + h(title) + '</h2><div class="chart-box"></div></div>'); grid.appendChild(c); return c.querySelector('.chart-box'); };
    const cCPU = card('CPU, %');
    const cMem = card('Память, %');
    const cLoad = card('Нагрузка (load average)');
    const cNet = card('Сеть, байт/с');
    let seq = 0;
    const load = async () => {
      const my = ++seq;
      const d = (await api('stats.resources', { hours })) || {};
      if (!view.isConnected || my !== seq) return;
      const pts = d.points || [];
      const now = d.now || {};
      const last = pts.length ? pts[pts.length - 1] : null;
      const memPct = now.mem_total > 0 ? (now.mem_used / now.mem_total) * 100 : 0;
      const diskPct = now.disk_total > 0 ? (now.disk_used / now.disk_total) * 100 : 0;
      const load3 = Array.isArray(now.load) ? now.load.map((v) => Number(v).toFixed(2)).join(' / ') : '—';
      tiles.innerHTML =
        '<div class="tile"><div class="tile-name">CPU</div><div class="tile-num">' + h(last ? Number(last.cpu).toFixed(1) + '%' : '—') + '</div>' + barHTML(last ? last.cpu : 0, 100) + '</div>' +
        '<div class="tile"><div class="tile-name">Память</div><div class="tile-num">' + h(Math.round(memPct) + '%') + '</div>' + barHTML(now.mem_used || 0, now.mem_total || 0) +
        '<div class="muted small">' + h(fmtBytes(now.mem_used) + ' / ' + fmtBytes(now.mem_total)) + '</div></div>' +
        '<div class="tile"><div class="tile-name">Диск /</div><div class="tile-num">' + h(Math.round(diskPct) + '%') + '</div>' + barHTML(now.disk_used || 0, now.disk_total || 0) +
        '<div class="muted small">' + h(fmtBytes(now.disk_used) + ' / ' + fmtBytes(now.disk_total)) + '</div></div>' +
        '<div class="tile"><div class="tile-name">Нагрузка</div><div class="tile-num">' + h(load3) + '</div><div class="muted small">За 1 / 5 / 15 минут</div></div>';
      const pctFmt = (v) => Math.round(v) + '%';
      cCPU.innerHTML = lineChart(pts, [{ key: 'cpu', cls: 's1', label: 'CPU' }], { max: 100, fmt: pctFmt });
      cMem.innerHTML = lineChart(pts, [{ key: 'mem', cls: 's2', label: 'Память' }], { max: 100, fmt: pctFmt });
      cLoad.innerHTML = lineChart(pts, [{ key: 'load', cls: 's3', label: 'Нагрузка' }], { fmt: (v) => v.toFixed(2) });
      cNet.innerHTML = lineChart(pts, [{ key: 'rx', cls: 's1', label: 'Входящий' }, { key: 'tx', cls: 's4', label: 'Исходящий' }], { fmt: (v) => fmtBytes(v) + '/с' });
    };
    seg.addEventListener('click', (e) => {
      const b = e.target.closest('[data-h]');
      if (!b) return;
      hours = Number(b.dataset.h);
      store.set('res.hours', hours);
      seg.querySelectorAll('[data-h]').forEach((x) => x.classList.toggle('on', x === b));
      load().catch(fail);
    });
    await load();
    every(60000, load, view);
  },
});

const TRAFFIC_COLORS = 8;

page('traffic', {
  title: 'Использование трафика',
  async render(view) {
    head(view, 'Использование трафика', h('Исходящий трафик сайтов по журналам nginx (обновляется раз в 10 минут)'));
    let days = 30;
    const seg = el('<div class="card filters"><div class="seg">' + [[7, '7 дней'], [30, '30 дней'], [90, '90 дней'], [365, 'год']]
      .map(([v, t]) => '<button data-d="' + v + '" class="' + (v === days ? 'on' : '') + '">' + t + '</button>').join('') + '</div></div>');
    view.appendChild(seg);
    const chartBox = panel(view, 'Трафик по дням');
    const tbl = panel(view, 'Сайты');
    let seq = 0;
    const load = async () => {
      const my = ++seq;
      const d = (await api('stats.traffic', { days })) || {};
      if (!view.isConnected || my !== seq) return;
      const rows = d.days || [];
      const sites = d.sites || [];
      const color = {};
      sites.forEach((s, i) => { color[s.site] = 'c' + (i % TRAFFIC_COLORS); });
      const total = sites.reduce((a, s) => a + (Number(s.bytes) || 0), 0);
      chartBox.innerHTML = '<div class="traffic-total">Всего за период: <b>' + h(fmtBytes(total)) + '</b></div>' + stackedBars(rows, sites, color) +
        (sites.length ? '<div class="legend">' + sites.map((s) => '<span><i class="' + color[s.site] + '"></i>' + h(s.site) + '</span>').join('') + '</div>' : '');
      table(tbl, {
        cols: [
          { t: 'Сайт', f: (s) => '<i class="dot ' + color[s.site] + '"></i>' + h(s.site) },
          { t: 'Трафик за период', f: (s) => h(fmtBytes(s.bytes)) },
          { t: 'Доля', f: (s) => h(total > 0 ? ((s.bytes / total) * 100).toFixed(1) + '%' : '—') },
        ],
        rows: sites,
        empty: { icon: 'traffic', title: 'Данных о трафике пока нет' },
      });
    };
    seg.addEventListener('click', (e) => {
      const b = e.target.closest('[data-d]');
      if (!b) return;
      days = Number(b.dataset.d);
      seg.querySelectorAll('[data-d]').forEach((x) => x.classList.toggle('on', x === b));
      load().catch(fail);
    });
    await load();
  },
});

function stackedBars(rows, sites, color) {
  if (!rows.length) return '<div class="chart-empty muted">Данные появятся через несколько минут</div>';
  const W = 600, H = 220, L = 56, R = 10, T = 10, B = 26;
  const top = niceMax(Math.max(0, ...rows.map((r) => Number(r.total) || 0)));
  const bw = (W - L - R) / rows.length;
  const y = (v) => T + (1 - v / top) * (H - T - B);
  let g = '';
  for (let i = 0; i <= 4; i++) {
    const v = (top * i) / 4;
    const yy = y(v).toFixed(1);
    g += '<line x1="' + L + '" x2="' + (W - R) + '" y1="' + yy + '" y2="' + yy + '" class="grid"/>' +
      '<text x="' + (L - 6) + '" y="' + yy + '" class="ax" text-anchor="end" dominant-baseline="middle">' + h(fmtBytes(v)) + '</text>';
  }
  const labelEvery = Math.max(1, Math.ceil(rows.length / 8));
  rows.forEach((r, i) => {
    const x0 = L + i * bw + bw * 0.12;
    const w = Math.max(1, bw * 0.76);
    let acc = 0;
    for (const s of sites) {
      const v = Number((r.sites || {})[s.site]) || 0;
      if (!v) continue;
      const yTop = y(acc + v), yBot = y(acc);
      g += '<rect x="' + x0.toFixed(1) + '" y="' + yTop.toFixed(1) + '" width="' + w.toFixed(1) + '" height="' + Math.max(0.5, yBot - yTop).toFixed(1) + '" class="' + color[s.site] + '"><title>' +
        h(r.day + ' · ' + s.site + ': ' + fmtBytes(v)) + '</title></rect>';
      acc += v;
    }
    if (i % labelEvery === 0) {
      const p = String(r.day).split('-');
      g += '<text x="' + (x0 + w / 2).toFixed(1) + '" y="' + (H - 6) + '" class="ax" text-anchor="middle">' + h(p.length === 3 ? p[2] + '.' + p[1] : r.day) + '</text>';
    }
  });
  return '<svg class="chart" viewBox="0 0 ' + W + ' ' + H + '" preserveAspectRatio="none">' + g + '</svg>';
}

// ---------- notices and disk ----------

page('notices', {
  title: 'Уведомления',
  async render(view) {
    head(view, 'Уведомления', '', [
      { label: 'Прочитать все', icon: 'check', fn: async () => { await api('notices.read', { all: true }); route(); } },
      { label: 'Очистить', icon: 'trash', fn: async () => {
        if (!(await confirmBox('Очистить уведомления?', 'Все уведомления будут удалены.', { confirm: 'Очистить' }))) return;
        await api('notices.clear');
        route();
      } },
    ]);
    const body = panel(view, '');
    const settings = panel(view, 'Настройки');
    const list = (await api('notices.list')) || [];
    if (!view.isConnected) return;
    if (!list.length) {
      table(body, { rows: [], empty: { icon: 'bell', title: 'Уведомлений нет' } });
    } else {
      body.innerHTML = '<ul class="notices">' + list.map((n) => '<li class="' + (n.read ? '' : 'unread') + '"><i class="dot ' +
        (n.level === 'error' ? 'err' : n.level === 'warn' ? 'warn' : 'info') + '"></i><span class="ntext">' + h(n.text) + '</span><span class="muted small">' +
        h(fmtAgo(n.time)) + '</span></li>').join('') + '</ul>';
    }
    if (list.some((n) => !n.read)) {
      const t = setTimeout(async () => {
        if (!view.isConnected) return;
        try { await api('notices.read', { all: true }); } catch (e) { return; }
        refreshBadge();
      }, 1500);
      App.timers.push(t);
    }
    const s = (await api('notices.settings', {})) || {};
    if (!view.isConnected) return;
    settings.innerHTML = '<form class="form inline-form" novalidate>' +
      '<label class="field"><span>E-mail</span><input name="email" value="' + h(s.email) + '"></label>' +
      '<label class="field"><span>Предупреждать, когда диск заполнен на, %</span><input name="disk_warn" value="' + h(s.disk_warn) + '"></label>' +
      '<button class="btn primary">Сохранить</button></form>';
    const form = settings.querySelector('form');
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      try {
        const n = parseInt(form.disk_warn.value, 10);
        await api('notices.settings', { save: true, email: form.email.value.trim(), disk_warn: isNaN(n) ? 0 : n });
        toast('Сохранено');
      } catch (err) { fail(err); }
    });
  },
});

const DISK_KINDS = { user: 'пользователь', site: 'сайт', sys: 'система' };

page('disk', {
  title: 'Использование диска',
  async render(view) {
    head(view, 'Использование диска');
    const parts = panel(view, 'Разделы');
    const items = panel(view, 'Папки');
    const d = (await api('stats.disk')) || {};
    if (!view.isConnected) return;
    parts.innerHTML = (d.parts || []).map((p) => {
      const pct = p.total > 0 ? (p.used / p.total) * 100 : 0;
      return '<div class="part"><div class="part-head"><b>' + h(p.mount) + '</b> <span class="muted small">' + h(p.dev) + (p.fs ? ' · ' + h(p.fs) : '') +
        '</span><span class="part-num">' + h(fmtBytes(p.used) + ' / ' + fmtBytes(p.total) + ' · ' + Math.round(pct) + '%') + '</span></div>' + barHTML(p.used, p.total) + '</div>';
    }).join('') || '<div class="muted">Нет данных</div>';
    const rows = (d.items || []).slice().sort((a, b) => (Number(b.size) || 0) - (Number(a.size) || 0));
    const maxSize = rows.length ? Number(rows[0].size) || 0 : 0;
    table(items, {
      cols: [
        { t: 'Название', f: (r) => '<b>' + h(r.name) + '</b> ' + tag(DISK_KINDS[r.kind] || r.kind) },
        { t: 'Путь', f: (r) => '<code class="small">' + h(r.path) + '</code>' },
        { t: 'Размер', f: (r) => h(fmtBytes(r.size)) + barHTML(Number(r.size) || 0, maxSize) },
      ],
      rows,
      actions: () => [{ icon: 'folder', label: 'Открыть', fn: (r) => go('files', { path: r.path }) }],
      empty: { icon: 'disk', title: 'Нет данных' },
    });
  },
});
