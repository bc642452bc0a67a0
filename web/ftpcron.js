'use strict';
// Cron jobs and FTP accounts.

const CRON_PRESETS = [
  ['', 'Своё расписание'], ['* * * * *', 'Каждую минуту'], ['*/5 * * * *', 'Каждые 5 минут'],
  ['*/15 * * * *', 'Каждые 15 минут'], ['0 * * * *', 'Каждый час'], ['0 3 * * *', 'Каждый день в 03:00'],
  ['0 4 * * 1', 'По понедельникам в 04:00'], ['0 5 1 * *', '1-го числа в 05:00'], ['@reboot', 'При загрузке сервера'],
];

function cronPresetName(schedule) {
  const p = CRON_PRESETS.find(([v]) => v && v === String(schedule).trim());
  return p ? p[1] : '';
}

function cronForm(users, job) {
  const edit = !!job;
  const schedule = edit ? job.schedule : '0 3 * * *';
  const userList = users.length ? users : ['root'];
  openForm({
    title: edit ? 'Задание CRON' : 'Новое задание CRON',
    fields: [
      { name: 'user', label: 'Пользователь', type: 'select', value: edit ? job.user : (users[1] || 'root'),
        options: userList.includes(edit ? job.user : (users[1] || 'root')) ? userList : [edit ? job.user : 'root'].concat(userList) },
      { name: 'preset', label: 'Шаблон расписания', type: 'select', value: CRON_PRESETS.some(([v]) => v === schedule) ? schedule : '', options: CRON_PRESETS },
      { name: 'schedule', label: 'Расписание', required: true, value: schedule, placeholder: 'минута час день месяц день_недели', rerender: true },
      { name: 'command', label: 'Команда', required: true, value: edit ? job.command : '' },
      { name: 'comment', label: 'Комментарий', value: edit ? job.comment : '' },
      { name: 'enabled', label: 'Включено', type: 'checkbox', value: edit ? !!job.enabled : true },
    ],
    onChange: (v, name) => {
      if (name === 'preset' && v.preset) v.schedule = v.preset;
      if (name === 'schedule') v.preset = CRON_PRESETS.some(([p]) => p && p === v.schedule.trim()) ? v.schedule.trim() : '';
    },
    submit: async (v) => {
      await api('cron.save', { id: edit ? job.id : '', user: v.user, schedule: v.schedule.trim(), command: v.command.trim(),
        comment: v.comment.trim(), enabled: v.enabled });
      toast('Сохранено');
      route();
    },
  });
}

page('cron', {
  title: 'Планировщик CRON',
  async render(view, params) {
    let users = [];
    head(view, 'Планировщик CRON', { actions: [{ label: 'Добавить задание', icon: 'plus', primary: true, fn: () => cronForm(users, null) }] });
    const body = panel(view, '');
    const d = (await api('cron.list')) || {};
    if (!view.isConnected) return;
    users = d.users || [];
    table(body, {
      cols: [
        { t: 'Расписание', f: (j) => '<code>' + h(j.schedule) + '</code>' + (cronPresetName(j.schedule) ? '<div class="muted small">' + h(cronPresetName(j.schedule)) + '</div>' : '') },
        { t: 'Команда', f: (j) => '<code class="small wrap">' + h(j.command) + '</code>' + (j.comment ? '<div class="muted small">' + h(j.comment) + '</div>' : '') },
        { t: 'Пользователь', f: (j) => h(j.user) },
        { t: 'Состояние', f: (j) => (j.enabled ? tag('включено', 'ok') : tag('выключено', 'warn')) },
      ],
      rows: d.rows || [],
      onRow: (j) => cronForm(users, j),
      actions: (j) => [
        { icon: 'play', title: 'Запустить сейчас', fn: async () => {
          toast('Выполняю…', 'info');
          const r = (await api('cron.run', { id: j.id })) || {};
          showOutput('Результат: ' + j.command, (r.error ? r.error + '\n\n' : '') + (r.output || ''));
        } },
        { icon: j.enabled ? 'pause' : 'check', title: j.enabled ? 'Выключить' : 'Включить', fn: async () => {
          await api('cron.save', Object.assign({}, j, { enabled: !j.enabled }));
          route();
        } },
        { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
          await api('cron.delete', { id: j.id });
          route();
        } },
      ],
      empty: { icon: 'cron', title: 'Заданий пока нет' },
    });
    if (params.new) cronForm(users, null);
  },
});

// ---------- FTP ----------

const FTP_PASS_LEN = 14;

async function ftpCreateForm() {
  const users = ((await api('users.list')) || []).map((u) => u.name);
  if (!users.length) { toast('Сначала создайте сайт — FTP-пользователь привязывается к его владельцу', 'err'); return; }
  openForm({
    title: 'Создать FTP-пользователя',
    ok: 'Создать',
    fields: [
      { name: 'owner', label: 'Владелец', type: 'select', value: users[0], options: users },
      { name: 'name', label: 'Логин', required: true },
      { name: 'password', label: 'Пароль', type: 'password', value: genPass(FTP_PASS_LEN), gen: true, genLength: FTP_PASS_LEN },
      { name: 'home', label: 'Домашняя папка', hint: 'Пусто — домашняя папка владельца' },
    ],
    submit: async (v) => {
      const r = await api('ftp.create', { owner: v.owner, name: v.name.trim(), password: v.password, home: v.home.trim() });
      await route();
      showSecrets('FTP-пользователь создан', [['Сервер', location.hostname], ['Порт', '21'], ['Логин', v.name.trim()], ['Пароль', r.password]]);
    },
  });
}

page('ftp', {
  title: 'FTP-пользователи',
  async render(view, params) {
    const d = (await api('ftp.list')) || {};
    if (!view.isConnected) return;
    head(view, 'FTP-пользователи', {
      sub: d.active === false ? 'FTP-сервер не запущен — проверьте «Информация о сервере»' : '',
      actions: [{ label: 'Создать FTP-пользователя', icon: 'plus', primary: true, fn: ftpCreateForm }],
    });
    table(panel(view, ''), {
      cols: [
        { t: 'Логин', f: (u) => '<b>' + h(u.name) + '</b>' },
        { t: 'Владелец', f: (u) => h(u.owner) },
        { t: 'Папка', f: (u) => '<code class="small">' + h(u.home) + '</code>' },
        { t: 'Создан', f: (u) => h(fmtDate(u.created, false)) },
      ],
      rows: d.rows || [],
      actions: (u) => [
        { icon: 'key', title: 'Сменить пароль', fn: async () => {
          const r = await api('ftp.password', { name: u.name, password: genPass(FTP_PASS_LEN) });
          showSecrets('Пароль изменён', [['Логин', u.name], ['Пароль', r.password]]);
        } },
        { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
          if (!(await confirmBox('Удалить ' + u.name + '?', 'Файлы останутся на месте.'))) return;
          await api('ftp.delete', { name: u.name });
          route();
        } },
      ],
      empty: { icon: 'ftp', title: 'FTP-пользователей нет' },
    });
    if (params.new) await ftpCreateForm();
  },
});
