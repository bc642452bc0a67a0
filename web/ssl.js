'use strict';
// Certificates: the list and the Let’s Encrypt, self-signed and import forms.

async function sslSites() {
  const rows = (await api('sites.list')) || [];
  return rows.map((r) => r.site.domain);
}

async function leForm() {
  const [sites, form] = await Promise.all([sslSites(), api('sites.form').catch(() => ({}))]);
  if (!sites.length) { toast('Сначала создайте сайт', 'err'); return; }
  openForm({ title: 'Выпустить Let’s Encrypt', ok: 'Выпустить', fields: [
    { name: 'site', label: 'Сайт', type: 'select', value: sites[0], options: sites },
    { name: 'www', label: 'Включить www-алиас', type: 'checkbox', value: true },
    { name: 'aliases', label: 'Включить остальные алиасы', type: 'checkbox', value: true },
    { name: 'email', label: 'E-mail', value: (form && form.email) || '' },
  ], submit: async (v) => {
    toast('Запрашиваю сертификат…', 'info');
    await api('ssl.le', v);
    toast('Сертификат выпущен и подключён');
    route();
  } });
}

async function selfForm() {
  const sites = await sslSites();
  openForm({ title: 'Самоподписанный сертификат', ok: 'Создать', fields: [
    { name: 'domains', label: 'Домены или IP (через пробел)', required: true },
    { name: 'name', label: 'Имя сертификата' },
    { name: 'days', label: 'Срок, дней', value: '365' },
    { name: 'site', label: 'Подключить к сайту', type: 'select', value: '', options: [['', '— не подключать —']].concat(sites) },
  ], submit: async (v) => {
    await api('ssl.self', { domains: v.domains, name: v.name, days: intOr(v.days, 365), site: v.site });
    toast('Сертификат создан');
    route();
  } });
}

async function importForm() {
  const sites = await sslSites();
  openForm({ title: 'Добавить свой сертификат', ok: 'Добавить', wide: true, fields: [
    { name: 'name', label: 'Имя сертификата' },
    { name: 'crt', label: 'Сертификат (PEM)', type: 'textarea', required: true, placeholder: '-----BEGIN CERTIFICATE-----' },
    { name: 'chain', label: 'Цепочка (CA bundle), если есть', type: 'textarea' },
    { name: 'key', label: 'Закрытый ключ', type: 'textarea', required: true, placeholder: '-----BEGIN PRIVATE KEY-----' },
    { name: 'site', label: 'Подключить к сайту', type: 'select', value: '', options: [['', '— не подключать —']].concat(sites) },
  ], submit: async (v) => {
    await api('ssl.import', v);
    toast('Сертификат добавлен');
    route();
  } });
}

page('ssl', {
  title: 'SSL-сертификаты',
  async render(view, params) {
    head(view, 'SSL-сертификаты', { actions: [
      { label: 'Let’s Encrypt', icon: 'leplus', primary: true, fn: leForm },
      { label: 'Самоподписанный', icon: 'shieldplus', fn: selfForm },
      { label: 'Добавить свой', icon: 'shieldcert', fn: importForm },
    ] });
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
