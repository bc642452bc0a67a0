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
  const state = {
    target: d.target || 'local', host: f.host || '', port: f.port || 21, user: f.user || '',
    pass: f.pass || '', dir: f.dir || '/zenivolta', tls: f.tls !== false,
  };
  const TARGETS = [['local', 'На этом сервере'], ['ftp', 'На FTP-сервере'], ['both', 'Здесь и на FTP']];
  const draw = () => {
    const remote = state.target !== 'local';
    box.innerHTML = '<form class="form" novalidate><div class="seg">' +
      TARGETS.map(([v, t]) => '<button type="button" data-v="' + v + '" class="' + (state.target === v ? 'on' : '') + '">' + h(t) + '</button>').join('') +
      '</div>' + (remote
        ? '<div class="grid2">' +
          '<label class="field"><span>FTP-сервер</span><input name="host" value="' + h(state.host) + '" autocomplete="off"></label>' +
          '<label class="field"><span>Порт</span><input name="port" value="' + h(state.port) + '"></label>' +
          '<label class="field"><span>Логин</span><input name="user" value="' + h(state.user) + '" autocomplete="off"></label>' +
          '<label class="field"><span>Пароль</span><input name="pass" type="password" value="' + h(state.pass) + '" autocomplete="new-password"></label>' +
          '<label class="field"><span>Папка</span><input name="dir" value="' + h(state.dir) + '"></label>' +
          '</div><label class="fcheck"><input type="checkbox" name="tls"' + (state.tls ? ' checked' : '') + '> <span>Шифрование (явный TLS)</span></label>' +
          '<div class="hint">Шифрование включено по умолчанию: сервер должен поддерживать явный TLS (AUTH TLS) и иметь действующий сертификат. Без шифрования логин, пароль и копии передаются открытым текстом.</div>' +
          '<div class="hint">С вариантом «На FTP-сервере» файл копии удаляется с этого сервера после загрузки; «Здесь и на FTP» хранит оба.</div>'
        : '') +
      '<div class="row-acts"><button class="btn primary" data-save>Сохранить</button>' +
      (remote ? '<button class="btn" type="button" data-test>Проверить подключение</button>' : '') + '</div></form>';
  };
  const read = () => {
    const form = box.querySelector('form');
    for (const k of ['host', 'port', 'user', 'pass', 'dir']) if (form[k]) state[k] = form[k].value;
    if (form.tls) state.tls = form.tls.checked;
  };
  const send = (test) => {
    read();
    const port = parseInt(state.port, 10);
    return api('backups.ftp.save', {
      target: state.target, test,
      ftp: { host: state.host.trim(), port: isNaN(port) ? 0 : port, user: state.user, pass: state.pass, dir: state.dir, tls: state.tls },
    });
  };
  box.addEventListener('click', async (e) => {
    const seg = e.target.closest('.seg button');
    if (seg) { e.preventDefault(); read(); state.target = seg.dataset.v; draw(); return; }
    if (e.target.closest('[data-test]')) {
      e.preventDefault();
      try { toast(await send(true)); } catch (err) { fail(err); }
    }
  });
  box.addEventListener('submit', async (e) => {
    e.preventDefault();
    try { await send(false); toast('Сохранено'); } catch (err) { fail(err); }
  });
  draw();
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
    sched.innerHTML = '<form class="form inline-form" novalidate>' +
      '<label class="fcheck"><input type="checkbox" name="daily"' + (s.daily ? ' checked' : '') + '> <span>Каждый день копировать все сайты</span></label>' +
      '<label class="field"><span>Время</span><select name="hour">' +
      Array.from({ length: 24 }, (_, i) => '<option value="' + i + '"' + (i === s.hour ? ' selected' : '') + '>' + pad2(i) + ':00</option>').join('') +
      '</select></label><label class="field"><span>хранить</span><input name="keep" value="' + h(s.keep) + '"></label><span>последних</span>' +
      '<button class="btn primary">Сохранить</button></form><div class="muted small">Папка копий: <code>' + h(d.dir) + '</code></div>';
    sched.querySelector('form').addEventListener('submit', async (e) => {
      e.preventDefault();
      const f = e.target;
      try {
        const keep = parseInt(f.keep.value, 10);
        await api('backups.settings', { daily: f.daily.checked, hour: Number(f.hour.value), keep: isNaN(keep) ? 0 : keep });
        toast('Сохранено');
      } catch (err) { fail(err); }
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
