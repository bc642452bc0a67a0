'use strict';
// Backups: the daily schedule, where copies are kept, the copies themselves.

const BACKUP_KINDS = { full: 'файлы и базы', files: 'файлы', db: 'базы' };

function backupCheckHTML(r) {
  if (!r.checked) return '';
  if (!r.check_err) return ' ' + tag('проверена', 'ok');
  return ' <span class="tag err" title="' + h(r.check_err) + '">не читается: ' + h(r.check_err) + '</span>';
}

async function backupStorageCard(box) {
  const d = (await api('backups.ftp.get')) || {};
  const f = d.ftp || {};
  const remote = (v) => v.target !== 'local';
  const send = (v, test) => api('backups.ftp.save', {
    target: v.target, test,
    ftp: { host: String(v.host).trim(), port: intOr(v.port), user: v.user, pass: v.pass, dir: v.dir, tls: v.tls },
  });
  inlineForm(box, {
    fields: [
      { name: 'target', type: 'seg', value: d.target || 'local',
        options: [['local', 'На этом сервере'], ['ftp', 'На FTP-сервере'], ['both', 'Здесь и на FTP']] },
      { name: 'host', label: 'FTP-сервер', value: f.host || '', autocomplete: 'off', group: 'grid2', show: remote },
      { name: 'port', label: 'Порт', value: f.port || 21, group: 'grid2', show: remote },
      { name: 'user', label: 'Логин', value: f.user || '', autocomplete: 'off', group: 'grid2', show: remote },
      { name: 'pass', label: 'Пароль', type: 'password', value: f.pass || '', autocomplete: 'new-password', group: 'grid2', show: remote },
      { name: 'dir', label: 'Папка', value: f.dir || '/zenivolta', group: 'grid2', show: remote },
      { name: 'tls', label: 'Шифрование (явный TLS)', type: 'checkbox', value: f.tls !== false, show: remote },
      { type: 'html', show: remote, html: '<div class="hint">Шифрование включено по умолчанию: сервер должен поддерживать явный TLS (AUTH TLS) и иметь действующий сертификат. Без шифрования логин, пароль и копии передаются открытым текстом.</div>' +
        '<div class="hint">С вариантом «На FTP-сервере» файл копии удаляется с этого сервера после загрузки; «Здесь и на FTP» хранит оба.</div>' },
    ],
    submit: (v) => send(v, false),
    buttons: [{ label: 'Проверить подключение', show: remote, fn: async (v) => toast(await send(v, true)) }],
  });
}

function backupCreateForm(sites) {
  if (!sites.length) { toast('Нет сайтов для копирования', 'err'); return; }
  openForm({ title: 'Создать копию', ok: 'Создать', fields: [
    { name: 'site', label: 'Сайт', type: 'select', value: '*', options: [['*', 'Все сайты'], ...sites.map((s) => [s, s])] },
    { name: 'kind', label: 'Содержимое', type: 'select', value: 'full', options: [['full', 'Файлы и базы'], ['files', 'Только файлы'], ['db', 'Только базы']] },
  ], submit: async (v) => {
    await api('backups.create', { site: v.site, kind: v.kind });
    toast('Копия создаётся…');
    route();
  } });
}

page('backups', {
  title: 'Резервные копии',
  async render(view, params) {
    let sites = [];
    head(view, 'Резервные копии', { actions: [{ label: 'Создать копию', icon: 'plus', primary: true, fn: () => backupCreateForm(sites) }] });
    const sched = panel(view, 'Автоматические копии');
    const storage = panel(view, 'Где хранить копии');
    const copies = panel(view, 'Копии');
    const [d, list] = await Promise.all([api('backups.list'), api('sites.list')]);
    if (!view.isConnected) return;
    sites = (list || []).map((r) => r.site.domain);
    const s = d.settings || {};
    inlineForm(sched, {
      inline: true,
      fields: [
        { name: 'daily', label: 'Каждый день копировать все сайты', type: 'checkbox', value: !!s.daily },
        { name: 'hour', label: 'Время', type: 'select', value: s.hour, options: Array.from({ length: 24 }, (_, i) => [i, pad2(i) + ':00']) },
        { name: 'keep', label: 'хранить', value: s.keep },
        { type: 'html', html: '<span>последних</span>' },
      ],
      after: '<div class="muted small">Папка копий: <code>' + h(d.dir) + '</code></div>',
      submit: (v) => api('backups.settings', { daily: v.daily, hour: Number(v.hour), keep: intOr(v.keep) }),
    });
    await backupStorageCard(storage);
    const running = (d.running || []).map((site) => ({ site, running: true }));
    table(copies, {
      cols: [
        { t: 'Сайт', f: (r) => '<b>' + h(r.site) + '</b>' },
        { t: 'Содержимое', f: (r) => r.running ? tag('создаётся', 'warn') : h(BACKUP_KINDS[r.kind] || r.kind) + (r.auto ? ' ' + tag('авто') : '') + backupCheckHTML(r) },
        { t: 'Размер', f: (r) => r.running ? '' : h(fmtBytes(r.size)) },
        { t: 'Хранится', f: (r) => r.running ? '' : [r.local !== false ? 'сервер' : '', r.remote ? 'FTP' : ''].filter(Boolean).map((x) => h(x)).join(', ') },
        { t: 'Дата', f: (r) => r.running ? '' : h(fmtDate(r.created)) },
      ],
      rows: running.concat(d.rows || []),
      actions: (r) => r.running ? [] : [
        { icon: 'download', label: 'Скачать', fn: () => { location.href = '/api/backups/download?id=' + encodeURIComponent(r.id); } },
        { icon: 'refresh', label: 'Восстановить', fn: async () => {
          if (!(await confirmBox('Восстановить ' + r.site + '?', 'Текущие файлы сайта будут заменены файлами из копии, базы — перезаписаны.', { confirm: 'Восстановить' }))) return;
          toast('Восстанавливаю…');
          await api('backups.restore', { id: r.id });
          toast('Восстановлено');
        } },
        { icon: 'trash', label: 'Удалить', danger: true, fn: async () => { await api('backups.delete', { id: r.id }); route(); } },
      ],
      empty: { icon: 'backup', title: 'Копий пока нет' },
    });
    if (running.length) App.timers.push(setTimeout(() => { if (view.isConnected) route(); }, 5000));
    if (params && params.new) backupCreateForm(sites);
  },
});
