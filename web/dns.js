'use strict';
// DNS: the zone list with delegation checks, new zones, the zone page and the record form.

const DNS_HINTS = {
  A: 'IPv4-адрес, например 192.0.2.10',
  AAAA: 'IPv6-адрес, например 2001:db8::10',
  CNAME: 'Имя, на которое указывает запись, например www.example.com.',
  MX: 'Почтовый сервер домена, например mail.example.com.',
  TXT: 'Произвольный текст, например v=spf1 a mx ~all',
  NS: 'Сервер имён, например ns1.example.com.',
  SRV: 'Вес, порт и узел через пробел, например 5 5060 sip.example.com.',
  CAA: 'Флаг, тег и значение, например 0 issue "letsencrypt.org"',
};

// The record types and their rules come with the zone (dns.zone.get): the types in the order
// the form offers them, those whose record carries a priority, and the zone file's order.
function dnsRules(d) {
  return { types: d.types || [], prio: d.prio_types || [], order: d.zone_order || [] };
}

function sortRecords(records, rules) {
  const rank = (t) => { const i = rules.order.indexOf(t); return i < 0 ? rules.order.length : i; };
  return records.slice().sort((a, b) => rank(a.type) - rank(b.type) || String(a.name).localeCompare(String(b.name)));
}

function recordValue(r, rules) {
  return (rules.prio.includes(r.type) ? r.prio + ' ' : '') + r.value;
}

function fullRecordName(name, zone) {
  const n = String(name || '').trim();
  if (n === '' || n === '@') return zone;
  if (n.endsWith('.')) return n.slice(0, -1);
  return n + '.' + zone;
}

function zoneForm(d) {
  const s = d.settings || {};
  openForm({
    title: 'Создать DNS-зону',
    ok: 'Создать',
    fields: [
      { name: 'name', label: 'Домен', required: true },
      { name: 'ip', label: 'IP-адрес для записей', value: d.ip || '' },
      { type: 'html', html: (v) => '<div class="hint">' + h('Будут созданы записи: @, www' +
        (v.mail ? ', mail, MX и SPF' : '') + ', а также CAA для Let’s Encrypt.') + '</div>' },
      { name: 'ns', label: 'Серверы имён (NS)', value: (s.nameservers || []).join(' '),
        hint: 'Через пробел. Пусто — ns1 и ns2 самого домена.' },
      { name: 'mail', label: 'Добавить почтовые записи (mail, MX, SPF)', type: 'checkbox', value: !!s.mail },
    ],
    submit: async (v) => {
      const z = await api('dns.zone.create', { name: v.name.trim(), ip: v.ip.trim(), ns: v.ns.trim(), mail: v.mail });
      toast('Зона создана');
      go('dns', { zone: (z && z.name) || v.name.trim() });
    },
  });
}

function delegationCell(cell, name) {
  api('dns.delegation', { name }).then((r) => {
    if (!cell.isConnected) return;
    const got = r.got || [];
    const text = r.ok ? 'на этот сервер' : got.length ? 'на другие NS' : 'не делегирован';
    const tip = 'Сейчас: ' + (got.join(', ') || '—') + '\nНужно: ' + (r.want || []).join(', ');
    cell.innerHTML = '<span class="tag ' + (r.ok ? 'ok' : 'warn') + '" title="' + h(tip) + '">' + h(text) + '</span>';
  }).catch(() => { if (cell.isConnected) cell.textContent = '—'; });
}

function dnsSettingsCard(box, d) {
  const s = d.settings || {};
  inlineForm(box, {
    fields: [
      { name: 'nameservers', label: 'Серверы имён для новых зон', value: (s.nameservers || []).join(' '), autocomplete: 'off',
        hint: 'Через пробел. Пусто — ns1 и ns2 самого домена, указывающие на IP сервера ' + (d.ip || '—') + '.' },
      { name: 'mail', label: 'Добавлять почтовые записи в новые зоны', type: 'checkbox', value: !!s.mail },
    ],
    submit: (v) => api('dns.settings', { nameservers: v.nameservers.trim(), mail: v.mail }),
  });
}

function recordForm(zone, rules, rec) {
  const edit = !!rec;
  const types = rules.types;
  const r = rec || { id: '', name: '', type: types[0] || 'A', ttl: 0, prio: 10, value: '' };
  const prioTypes = rules.prio;
  openForm({
    title: edit ? 'Запись ' + r.type : 'Новая запись',
    fields: [
      { name: 'type', label: 'Тип', type: 'seg', value: r.type, options: types },
      { name: 'name', label: 'Имя', value: r.name === '@' ? '' : r.name, placeholder: '@', rerender: true },
      { type: 'html', html: (v) => '<div class="hint">' + h('Полное имя: ' + fullRecordName(v.name, zone.name)) + '</div>' },
      { name: 'prio', label: 'Приоритет', value: String(edit ? r.prio : 10), show: (v) => prioTypes.includes(v.type) },
      { name: 'value', label: 'Значение', required: true, value: r.value },
      { type: 'html', html: (v) => '<div class="hint">' + h(DNS_HINTS[v.type] || '') + '</div>' },
      { name: 'ttl', label: 'TTL, секунд (0 — по умолчанию зоны)', value: r.ttl ? String(r.ttl) : '' },
    ],
    submit: async (v) => {
      await api('dns.record.save', { zone: zone.name, record: {
        id: r.id, name: v.name.trim() || '@', type: v.type, ttl: intOr(v.ttl),
        prio: prioTypes.includes(v.type) ? intOr(v.prio) : 0, value: v.value.trim(),
      } });
      toast('Сохранено, зона обновлена');
      route();
    },
  });
}

async function zonePage(view, name) {
  const d = await api('dns.zone.get', { name });
  if (!view.isConnected) return;
  const zone = d.zone;
  const rules = dnsRules(d);
  const card = head(view, zone.name, {
    sub: 'Серийный номер: ' + zone.serial,
    actions: [
      { label: 'Добавить запись', icon: 'plus', primary: true, fn: () => recordForm(zone, rules, null) },
      { label: 'Параметры зоны', icon: 'edit', fn: () => openForm({
        title: 'Параметры зоны ' + zone.name,
        fields: [
          { name: 'email', label: 'E-mail администратора (SOA)', value: zone.email || '' },
          { name: 'ttl', label: 'TTL по умолчанию, секунд', value: String(zone.ttl || '') },
        ],
        submit: async (v) => {
          await api('dns.zone.settings', { name: zone.name, email: v.email.trim(), ttl: intOr(v.ttl) });
          toast('Сохранено');
          route();
        },
      }) },
      { label: 'Файл зоны', icon: 'file', fn: () => showOutput('Файл зоны ' + zone.name, d.text) },
    ],
  });
  const back = el('<a class="back-link" href="' + h(hashFor('dns')) + '">← Все зоны</a>');
  card.querySelector('.sub').prepend(back, document.createTextNode(' · '));
  card.querySelector('.sub').hidden = false;
  table(panel(view, ''), {
    cols: [
      { t: 'Имя', f: (r) => '<b>' + h(r.name) + '</b>' },
      { t: 'Тип', f: (r) => tag(r.type) },
      { t: 'Значение', f: (r) => '<code class="small wrap">' + h(recordValue(r, rules)) + '</code>' },
      { t: 'TTL', f: (r) => (r.ttl ? h(r.ttl) : '<span class="muted">' + h(zone.ttl) + '</span>') },
    ],
    rows: sortRecords(zone.records || [], rules),
    onRow: (r) => recordForm(zone, rules, r),
    actions: (r) => [{ icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
      if (!(await confirmBox('Удалить запись ' + r.name + ' ' + r.type + ' ' + recordValue(r, rules) + '?', ''))) return;
      await api('dns.record.delete', { zone: zone.name, ids: [r.id] });
      route();
    } }],
    empty: { icon: 'dns', title: 'Записей нет' },
  });
}

page('dns', {
  title: 'Управление DNS',
  async render(view, params) {
    if (params.zone) return zonePage(view, params.zone);
    const d = (await api('dns.list')) || {};
    if (!view.isConnected) return;
    let sub = '';
    if (!d.installed) sub = 'DNS-сервер BIND не установлен';
    else if (!d.active) sub = 'DNS-сервер BIND остановлен';
    head(view, 'Управление DNS', {
      sub,
      actions: [d.installed
        ? { label: 'Создать зону', icon: 'plus', primary: true, fn: () => zoneForm(d) }
        : { label: 'Установить BIND', icon: 'download', primary: true, fn: async () => {
          toast('Устанавливаю BIND…', 'info');
          await api('dns.install');
          toast('Установлен');
          route();
        } }],
    });
    const body = panel(view, '');
    const rows = d.rows || [];
    table(body, {
      cols: [
        { t: 'Домен', f: (r) => '<b>' + h(r.unicode || r.name) + '</b><div class="muted small">' + h((r.ns || []).join(', ')) + '</div>' },
        { t: 'Записей', f: (r) => h(r.records) },
        { t: 'Делегирование', f: (r) => '<span data-deleg="' + h(r.name) + '">' + spinner() + '</span>' },
        { t: 'Серийный номер', f: (r) => h(r.serial) },
      ],
      rows,
      onRow: (r) => go('dns', { zone: r.name }),
      actions: (r) => [
        { icon: 'edit', label: 'Записи', fn: () => go('dns', { zone: r.name }) },
        { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
          if (!(await confirmBox('Удалить зону ' + r.name + '?', ''))) return;
          await api('dns.zone.delete', { name: r.name });
          route();
        } },
      ],
      empty: { icon: 'dns', title: 'Зон пока нет' },
    });
    body.querySelectorAll('[data-deleg]').forEach((c) => delegationCell(c, c.dataset.deleg));
    dnsSettingsCard(panel(view, 'Настройки'), d);
    if (params.new && d.installed) zoneForm(d);
  },
});
