'use strict';
// Sites: the list, the site form and custom nginx rules.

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
  openForm({ title: edit ? 'Сайт ' + site.domain : 'Создать сайт', ok: edit ? 'Сохранить' : 'Создать', fields, submit: async (v) => {
    const body = Object.assign({}, v);
    body.max_body = intOr(v.max_body, 64);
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
  } });
}

async function customRules(domain) {
  const g = await api('sites.get', { domain });
  openForm({ title: 'nginx: ' + domain, wide: true, fields: [
    { name: 'text', label: 'Свои правила (вставляются внутрь server {})', type: 'textarea', rows: 14, value: g.custom || '' },
    { type: 'html', html: '<div class="fsec">Итоговая конфигурация</div><pre class="out vhost">' + h(g.vhost || '') + '</pre>' },
  ], submit: async (v) => {
    await api('sites.custom.save', { domain, text: v.text });
    toast('Сохранено, nginx перезагружен');
  } });
}

page('sites', {
  title: 'Сайты',
  async render(view, params) {
    head(view, 'Сайты', { actions: [
      { label: 'Создать сайт', icon: 'plus', primary: true, fn: () => siteForm(null) },
      { label: 'Задачи', icon: 'clock', fn: () => go('jobs') },
    ] });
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
