'use strict';
// Databases and database servers: the list, creation with its secrets window, servers in containers.

const MAIN_DB_PORT = 3306;
const DB_CHARSETS = [['utf8mb4', 'utf8mb4 (рекомендуется)'], ['utf8', 'utf8'], ['cp1251', 'cp1251'], ['latin1', 'latin1']];

function dbServerOption(s) {
  return [s.name, s.main ? s.title : s.title + ' · порт ' + s.port];
}

async function dbCreateForm() {
  const [sites, servers] = await Promise.all([api('sites.list'), api('dbservers.list')]);
  const usable = ((servers && servers.rows) || []).filter((s) => s.active && !s.status);
  const siteRows = (sites || []).map((r) => r.site);
  openForm({
    title: 'Создать базу данных',
    ok: 'Создать',
    fields: [
      { name: 'server', label: 'Сервер БД', type: 'select', value: usable.length ? usable[0].name : '',
        options: usable.map(dbServerOption), show: () => usable.length > 1 },
      { name: 'name', label: 'Имя базы', required: true, hint: 'Латиница, цифры и _' },
      { name: 'user', label: 'Пользователь' },
      { name: 'password', label: 'Пароль', type: 'password', value: genPass(16), gen: true, genLength: 16 },
      { name: 'site', label: 'Сайт (для резервных копий)', type: 'select', value: '',
        options: [['', '— не привязывать —']].concat(siteRows.map((s) => [s.domain, s.domain])) },
      { name: 'charset', label: 'Кодировка', type: 'select', value: 'utf8mb4', options: DB_CHARSETS },
    ],
    submit: async (v) => {
      const site = siteRows.find((s) => s.domain === v.site);
      const r = await api('db.create', {
        server: v.server, name: v.name.trim(), user: v.user.trim(), password: v.password,
        owner: site ? site.user : '', site: v.site, charset: v.charset,
      });
      const srv = usable.find((s) => s.name === v.server);
      const port = srv ? Number(srv.port) : MAIN_DB_PORT;
      // The list is redrawn first: navigation closes every open window.
      await route();
      showSecrets('База создана', [
        ['Хост', port === MAIN_DB_PORT ? 'localhost' : '127.0.0.1:' + port],
        ['База данных', v.name.trim()],
        ['Пользователь', v.user.trim() || v.name.trim()],
        ['Пароль', r.password],
      ]);
    },
  });
}

function dbPasswordForm(db) {
  openForm({
    title: 'Пароль пользователя ' + db.user,
    ok: 'Сменить',
    fields: [{ name: 'password', label: 'Новый пароль', type: 'password', value: genPass(16), gen: true, genLength: 16, required: true }],
    submit: async (v) => {
      const r = await api('db.password', { name: db.name, password: v.password });
      showSecrets('Пароль изменён', [['Пользователь', db.user], ['Пароль', r.password]]);
    },
  });
}

page('db', {
  title: 'Базы данных',
  async render(view, params) {
    const d = (await api('db.list')) || {};
    if (!view.isConnected) return;
    head(view, 'Базы данных', {
      sub: d.server === false ? 'MariaDB не запущена' : '',
      actions: [
        { label: 'Создать базу', icon: 'plus', primary: true, fn: dbCreateForm },
        d.pma ? { label: 'phpMyAdmin', icon: 'phpmyadmin', href: '/phpmyadmin/' }
          : { label: 'Установить phpMyAdmin', icon: 'phpmyadmin', fn: async () => {
            toast('Устанавливаю phpMyAdmin…', 'info');
            await api('pma.install');
            toast('phpMyAdmin установлен');
            route();
          } },
      ],
    });
    table(panel(view, ''), {
      cols: [
        { t: 'База', f: (r) => '<b>' + h(r.db.name) + '</b>' },
        { t: 'Пользователь', f: (r) => h(r.db.user) },
        { t: 'Сервер', f: (r) => h(r.server + (Number(r.port) !== MAIN_DB_PORT ? ':' + r.port : '')) },
        { t: 'Сайт', f: (r) => h(r.db.site) },
        { t: 'Размер', f: (r) => h(fmtBytes(r.size)) },
        { t: 'Создана', f: (r) => h(fmtDate(r.db.created, false)) },
      ],
      rows: d.rows || [],
      actions: (r) => [
        { icon: 'key', title: 'Сменить пароль', fn: () => dbPasswordForm(r.db) },
        { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
          const ok = await confirmBox('Удалить базу ' + r.db.name + '?', '', {
            extra: '<label class="fcheck"><input type="checkbox" name="drop_user" checked> <span>' + h('Удалить и пользователя ' + r.db.user) + '</span></label>',
          });
          if (!ok) return;
          await api('db.delete', { name: r.db.name, drop_user: !!ok.drop_user });
          toast('База удалена');
          route();
        } },
      ],
      empty: { icon: 'database', title: 'Баз данных нет' },
    });
    if (params.new) await dbCreateForm();
  },
});

// ---------- database servers ----------

// Versions newest first; the default is the second-newest, which has had time to settle.
function dbVersions(versions, type) {
  return versionSortDesc((versions && versions[type]) || []);
}

function dbServerForm(list) {
  const pick = (type) => {
    const vs = dbVersions(list.versions, type);
    return vs[1] || vs[0] || '';
  };
  const mysql = dbVersions(list.versions, 'mysql');
  openForm({
    title: 'Добавить сервер БД',
    ok: 'Установить',
    fields: [
      { name: 'type', label: 'Тип', type: 'seg', value: 'mysql', options: [['mysql', 'MySQL'], ['mariadb', 'MariaDB']] },
      { name: 'version', label: 'Версия', type: 'select', value: mysql.includes('8.4') ? '8.4' : pick('mysql'),
        options: (v) => dbVersions(list.versions, v.type) },
      { type: 'html', html: (v) => '<div class="hint">' +
        (list.docker === false ? h('Docker будет установлен автоматически. ') : '') +
        h('Сервер получит свободный порт (3307, 3308, …) и будет доступен только с этого сервера.') +
        (v.type === 'mysql' && v.version === '5.7' ? '<div class="warn-text">' + h('MySQL 5.7 существует только для x86_64 и больше не поддерживается.') + '</div>' : '') +
        '</div>' },
    ],
    onChange: (v, name) => {
      if (name === 'type' || !dbVersions(list.versions, v.type).includes(v.version)) v.version = pick(v.type);
    },
    submit: async (v) => {
      await api('dbservers.create', { type: v.type, version: v.version });
      toast('Устанавливаю сервер — это займёт 1–3 минуты', 'info');
      route();
    },
  });
}

function dbServerState(r) {
  if (r.status === 'installing') return spinner() + ' ' + tag('устанавливается', 'info');
  if (r.status === 'error') return '<span class="tag err" title="' + h(r.error) + '">ошибка</span>';
  return r.active ? tag('работает', 'ok') : tag('остановлен', 'warn');
}

function dbServerActions(r) {
  const act = (action, extra) => async () => {
    await api('dbservers.action', Object.assign({ name: r.name, action }, extra || {}));
    route();
  };
  if (r.main) {
    return [{ icon: 'refresh', title: 'Перезапустить', fn: async () => {
      await api('system.service', { name: 'mariadb', action: 'restart' });
      toast('Перезапущено');
      route();
    } }];
  }
  if (r.status === 'installing') return [];
  return [
    r.status === 'error' && { icon: 'refresh', title: 'Повторить установку', fn: act('reinstall') },
    !r.status && { icon: 'refresh', title: 'Перезапустить', fn: act('restart') },
    !r.status && (r.active ? { icon: 'stop', title: 'Остановить', fn: act('stop') } : { icon: 'play', title: 'Запустить', fn: act('start') }),
    { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
      const ok = await confirmBox('Удалить ' + r.title + '?', 'Контейнер сервера будет удалён.', {
        extra: '<label class="fcheck"><input type="checkbox" name="data"> <span>Удалить и файлы данных</span></label>',
      });
      if (!ok) return;
      await act('delete', { data: !!ok.data })();
    } },
  ];
}

page('dbservers', {
  title: 'Серверы БД',
  async render(view) {
    let list = { versions: {}, docker: true };
    head(view, 'Серверы баз данных', {
      sub: 'Кроме основной MariaDB каждый дополнительный сервер MySQL/MariaDB работает в своём Docker-контейнере на своём порту.',
      actions: [{ label: 'Добавить сервер', icon: 'plus', primary: true, fn: () => dbServerForm(list) }],
    });
    const body = panel(view, '');
    const load = async () => {
      const d = (await api('dbservers.list')) || {};
      if (!view.isConnected) return;
      list = d;
      table(body, {
        cols: [
          { t: 'Сервер', f: (r) => '<b>' + h(r.title) + '</b><div class="muted small">' + h(r.version) + '</div>' },
          { t: 'Подключение', f: (r) => h(r.host + (r.main ? '' : ':' + r.port)) },
          { t: 'Баз', f: (r) => h(r.dbs || 0) },
          { t: 'Состояние', f: dbServerState },
        ],
        rows: d.rows || [],
        actions: dbServerActions,
        onRow: (r) => { if (r.status === 'error' && r.error) showOutput(r.title, r.error); },
        empty: { icon: 'server', title: 'Серверов нет' },
      });
    };
    await load();
    every(4000, async () => { if (body.querySelector('.spin')) await load(); }, view);
  },
});
