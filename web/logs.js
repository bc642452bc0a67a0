'use strict';
// Journals: operations, visits, site logs; notices and their settings.

page('oplog', {
  title: 'Журнал операций',
  async render(view) {
    head(view, 'Журнал операций', { sub: 'Все изменения, сделанные через панель' });
    const filter = el('<div class="card filters"><label class="search">' + icon('search') + '<input placeholder="Поиск" data-q></label>' +
      '<label class="fcheck"><input type="checkbox" data-err> <span>Только ошибки</span></label></div>');
    view.appendChild(filter);
    const body = panel(view, '');
    const newest = latestOnly();
    const load = async () => {
      const my = newest();
      const rows = (await api('logs.ops', { q: filter.querySelector('[data-q]').value, errors: filter.querySelector('[data-err]').checked })) || [];
      if (!view.isConnected || !my()) return;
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
    head(view, 'Журнал посещений', { sub: 'Входы в панель и неудачные попытки' });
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
    const newest = latestOnly();
    const load = async () => {
      const my = newest();
      const lines = (await api('logs.www.read', { path: sel.path, lines: Number(bar.querySelector('[data-lines]').value), q: bar.querySelector('[data-q]').value })) || [];
      if (!view.isConnected || !my()) return;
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

page('notices', {
  title: 'Уведомления',
  async render(view) {
    head(view, 'Уведомления', { actions: [
      { label: 'Прочитать все', icon: 'check', fn: async () => { await api('notices.read', { all: true }); route(); } },
      { label: 'Очистить', icon: 'trash', fn: async () => {
        if (!(await confirmBox('Очистить уведомления?', 'Все уведомления будут удалены.', { confirm: 'Очистить' }))) return;
        await api('notices.clear');
        route();
      } },
    ] });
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
    inlineForm(settings, {
      inline: true,
      fields: [
        { name: 'email', label: 'E-mail', value: s.email },
        { name: 'disk_warn', label: 'Предупреждать, когда диск заполнен на, %', value: s.disk_warn },
      ],
      submit: (v) => api('notices.settings', { save: true, email: v.email.trim(), disk_warn: intOr(v.disk_warn) }),
    });
  },
});
