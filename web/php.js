'use strict';
// PHP versions, their php.ini settings and extension modules.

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
  openForm({ title: 'PHP ' + version + ': настройки', fields, wide: true, submit: async (v) => {
    const out = {};
    for (const k of d.keys || []) out[k] = String(v['v:' + k] === undefined ? '' : v['v:' + k]);
    await api('php.ini.save', { version, values: out });
    toast('Сохранено, PHP-FPM перезапущен');
  } });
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
    head(view, 'PHP', { sub: 'Версии PHP-FPM, их настройки и модули' });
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
