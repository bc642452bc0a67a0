'use strict';
// The dashboard with its live gauges and shortcut cards, and the import placeholder.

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
