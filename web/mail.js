'use strict';
// Mail: server setup, mail domains, mailboxes, aliases and the DNS records a domain needs.

function mailSetupForm(d) {
  const ready = !!d.ready;
  openForm({
    title: ready ? 'Настройки почтового сервера' : 'Настроить почтовый сервер',
    ok: ready ? 'Применить' : 'Установить',
    fields: [
      { name: 'hostname', label: 'Имя почтового сервера', required: true, value: d.hostname || '', placeholder: 'mail.example.com' },
      { name: 'certificate', label: 'TLS-сертификат для этого имени', type: 'select', value: d.certificate || '',
        options: [['', 'Самоподписанный (для первоначальной проверки)']].concat((d.certs || []).map((c) => [c.name, c.name])) },
      { type: 'html', html: '<div class="hint">' + h('Будут установлены Postfix, Dovecot и OpenDKIM: SMTP 25, отправка 587 STARTTLS, IMAP 993 TLS. ' +
        'Автоматическая установка поддерживает Debian/Ubuntu.') + '</div>' },
    ],
    submit: async (v) => {
      const r = await api('mail.setup', { hostname: v.hostname.trim(), certificate: v.certificate });
      watchJob(r.job);
    },
  });
}

function mailDomainForm() {
  openForm({
    title: 'Добавить почтовый домен',
    ok: 'Добавить',
    fields: [{ name: 'name', label: 'Домен', required: true, placeholder: 'example.com' }],
    submit: async (v) => {
      await api('mail.domain.add', { name: v.name.trim() });
      toast('Домен добавлен. Настройте его DNS-записи.');
      route();
    },
  });
}

function mailBoxForm(d, box) {
  if (!d.ready) { mailSetupForm(d); return; }
  const domains = (d.domains || []).map((x) => x.name);
  if (!domains.length) { mailDomainForm(); return; }
  const edit = !!box;
  openForm({
    title: edit ? 'Ящик ' + box.address : 'Создать почтовый ящик',
    ok: edit ? 'Сохранить' : 'Создать',
    fields: [
      { name: 'local', label: 'Имя ящика', required: true, show: () => !edit, placeholder: 'info' },
      { name: 'domain', label: 'Домен', type: 'select', value: domains[0], options: domains, show: () => !edit },
      { name: 'address', label: 'Адрес', value: edit ? box.address : '', readonly: true, show: () => edit },
      { name: 'enabled', label: 'Ящик включён', type: 'checkbox', value: edit ? !!box.enabled : true, show: () => edit },
      { name: 'password', label: edit ? 'Новый пароль (пусто — оставить прежний)' : 'Пароль', type: 'password', gen: true,
        hint: 'Не менее 12 символов. Для нового ящика пустой пароль будет сгенерирован автоматически.' },
    ],
    submit: async (v) => {
      const address = edit ? box.address : v.local.trim() + '@' + v.domain;
      const r = await api('mail.box.save', { address, password: v.password, enabled: edit ? v.enabled : true, edit });
      await route();
      if (r && r.password) {
        showSecrets('Данные почтового ящика', [['Логин', r.address || address], ['Пароль', r.password], ['Сервер', d.hostname]],
          'Сохраните пароль. Подключение: IMAP 993 TLS; SMTP 587 STARTTLS.');
      } else {
        toast('Сохранено');
      }
    },
  });
}

function mailAliasForm(d, alias) {
  const boxes = (d.boxes || []).map((b) => b.address);
  if (!boxes.length) { toast('Сначала создайте ящик', 'err'); return; }
  const edit = !!alias;
  openForm({
    title: edit ? 'Псевдоним ' + alias.address : 'Новый псевдоним',
    fields: [
      { name: 'address', label: 'Адрес псевдонима', required: true, value: edit ? alias.address : '', readonly: edit, placeholder: 'sales@example.com' },
      { name: 'target', label: 'Доставлять в ящик', type: 'select', value: edit ? alias.target : boxes[0],
        options: boxes.includes(edit ? alias.target : boxes[0]) ? boxes : [alias.target].concat(boxes) },
    ],
    submit: async (v) => {
      await api('mail.alias.save', { address: v.address.trim(), target: v.target, edit });
      toast('Псевдоним сохранён');
      route();
    },
  });
}

async function mailDomainDNS(name) {
  const r = await api('mail.dns', { name });
  const host = r.hostname || '';
  const lines = [
    'Создайте A-запись ' + host + ', указывающую на публичный IPv4-адрес сервера' + (r.ip ? ' (' + r.ip + ')' : '') + '.',
    'PTR-запись этого IP (обратная зона у провайдера) должна указывать на то же имя ' + host + '.',
    '',
  ];
  for (const rec of r.records || []) lines.push(rec.name + '  ' + rec.type + '  ' + rec.value, '');
  lines.push('Если у домена уже есть SPF-запись, объедините её с этой, а не добавляйте вторую. ' +
    'DMARC с «p=none» только наблюдает и ничего не отклоняет.');
  showOutput('DNS-записи для ' + name, lines.join('\n'));
}

function mailConnectCard(box, d) {
  const st = (name, on) => tag(name + ': ' + (on ? 'работает' : 'остановлен'), on ? 'ok' : 'err');
  const cert = d.certificate
    ? 'Сертификат: ' + d.certificate + '.'
    : 'Используется самоподписанный сертификат: почтовые программы предупредят о нём.';
  box.innerHTML = '<div class="tags">' + st('SMTP', d.smtp) + ' ' + st('IMAP', d.imap) + ' ' + st('DKIM', d.dkim) + '</div>' +
    '<p><b>' + h(d.hostname) + '</b> — ' + h('IMAP 993 TLS · SMTP 587 STARTTLS · логин — полный адрес ящика.') + '</p>' +
    '<div class="hint">' + h(cert + ' Для почты извне нужны публичный IP, открытые порты 25, 587 и 993 и DNS-записи домена.') + '</div>';
}

page('mail', {
  title: 'Почта',
  async render(view, params) {
    const d = (await api('mail.list')) || {};
    if (!view.isConnected) return;
    const jobs = { label: 'Задачи', icon: 'clock', fn: () => go('jobs') };
    head(view, 'Почта', {
      actions: d.ready ? [
        { label: 'Создать ящик', icon: 'plus', primary: true, fn: () => mailBoxForm(d, null) },
        { label: 'Добавить домен', icon: 'maildomain', fn: mailDomainForm },
        { label: 'Псевдоним', icon: 'mail', fn: () => mailAliasForm(d, null) },
        { label: 'Настройки', icon: 'edit', fn: () => mailSetupForm(d) },
        jobs,
      ] : [{ label: 'Настроить почту', icon: 'mail', primary: true, fn: () => mailSetupForm(d) }, jobs],
    });
    if (!d.ready) {
      table(panel(view, ''), { rows: [], empty: { icon: 'mail', title: 'Почтовый сервер ещё не настроен',
        text: 'Сначала устанавливаются службы почты, затем добавляются домены и ящики. Ход установки виден в разделе «Задачи».' } });
      if (params.new || params.domain) mailSetupForm(d);
      return;
    }
    mailConnectCard(panel(view, 'Подключение'), d);
    table(panel(view, 'Почтовые ящики'), {
      cols: [
        { t: 'Адрес', f: (b) => '<b>' + h(b.address) + '</b>' },
        { t: 'Состояние', f: (b) => (b.enabled ? tag('Включён', 'ok') : tag('Отключён', 'warn')) },
        { t: 'Создан', f: (b) => h(fmtDate(b.created, false)) },
      ],
      rows: d.boxes || [],
      actions: (b) => [
        { icon: 'key', title: 'Пароль и настройки', fn: () => mailBoxForm(d, b) },
        { icon: b.enabled ? 'pause' : 'play', title: b.enabled ? 'Отключить' : 'Включить', fn: async () => {
          await api('mail.box.save', { address: b.address, enabled: !b.enabled, edit: true });
          route();
        } },
        { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
          if (!(await confirmBox('Удалить ' + b.address + '?', 'Вход и доставка в ящик прекратятся, но файлы писем останутся на сервере. ' +
            'Если создать этот адрес снова, доступ к письмам вернётся.'))) return;
          await api('mail.box.delete', { address: b.address });
          route();
        } },
      ],
      empty: { icon: 'mail', title: 'Ящиков пока нет' },
    });
    table(panel(view, 'Псевдонимы'), {
      cols: [
        { t: 'Адрес', f: (a) => '<b>' + h(a.address) + '</b>' },
        { t: 'Доставлять в', f: (a) => h(a.target) },
      ],
      rows: d.aliases || [],
      actions: (a) => [
        { icon: 'edit', title: 'Изменить', fn: () => mailAliasForm(d, a) },
        { icon: 'trash', title: 'Удалить', danger: true, fn: async () => {
          await api('mail.alias.delete', { address: a.address });
          route();
        } },
      ],
      empty: { icon: 'mail', title: 'Псевдонимов нет' },
    });
    table(panel(view, 'Почтовые домены'), {
      cols: [{ t: 'Домен', f: (x) => '<b>' + h(x.name) + '</b>' }],
      rows: d.domains || [],
      actions: (x) => [
        { icon: 'dns', label: 'DNS: MX, SPF, DKIM, DMARC', fn: () => mailDomainDNS(x.name) },
        { icon: 'trash', title: 'Удалить домен', danger: true, fn: async () => {
          await api('mail.domain.delete', { name: x.name });
          route();
        } },
      ],
      empty: { icon: 'maildomain', title: 'Доменов пока нет' },
    });
    if (params.new) mailBoxForm(d, null);
    else if (params.domain) mailDomainForm();
  },
});
