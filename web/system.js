'use strict';
// System: server information and services, the panel's own address, the server's IP addresses,
// and the root terminal.

function kvHTML(pairs) {
  return '<dl class="kv">' + pairs.map(([k, v]) => '<dt>' + h(k) + '</dt><dd>' + h(v) + '</dd>').join('') + '</dl>';
}

function serviceActions(s) {
  return [
    { icon: 'refresh', title: 'Перезапустить', fn: async () => {
      await api('system.service', { name: s.name, action: 'restart' });
      toast('Перезапущено');
      route();
    } },
    s.active
      ? { icon: 'stop', title: 'Остановить', danger: true, fn: async () => {
        if (!(await confirmBox('Остановить ' + s.title + '?', 'Сайты, зависящие от службы, перестанут работать.', { confirm: 'Остановить' }))) return;
        await api('system.service', { name: s.name, action: 'stop' });
        route();
      } }
      : { icon: 'play', title: 'Запустить', fn: async () => {
        await api('system.service', { name: s.name, action: 'start' });
        route();
      } },
  ];
}

page('info', {
  title: 'Информация о сервере',
  async render(view) {
    head(view, 'Информация о сервере', { actions: [{ label: 'Адрес и SSL панели', icon: 'shieldcert', fn: panelAddressForm }] });
    const facts = panel(view, 'Сервер');
    const services = panel(view, 'Службы');
    const d = (await api('system.info')) || {};
    if (!view.isConnected) return;
    const v = d.versions || {};
    const cores = Number(d.cores) || 0;
    facts.innerHTML = kvHTML([
      ['Имя сервера', d.hostname],
      ['ОС', d.os],
      ['Ядро', [d.kernel, d.arch].filter(Boolean).join(' ')],
      ['Процессор', (d.cpu || '—') + (cores ? ' · ' + plural(cores, 'ядро', 'ядра', 'ядер') : '')],
      ['Память', fmtBytes(d.mem_used) + ' / ' + fmtBytes(d.mem_total)],
      ['Время работы', fmtDuration(d.uptime)],
      ['Нагрузка', Array.isArray(d.load) ? d.load.map((x) => Number(x).toFixed(2)).join(' / ') : '—'],
      ['Время сервера', d.time],
      ['nginx', v.nginx || 'не установлен'],
      ['MariaDB', v.mariadb || 'не установлена'],
      ['certbot', v.certbot || 'не установлен'],
      ['Панель', 'ZENIVOLTA ' + (d.panel || '') + ' · ' + plural(Number(d.sites) || 0, 'сайт', 'сайта', 'сайтов') +
        ' · ' + plural(Number(d.dbs) || 0, 'база данных', 'базы данных', 'баз данных')],
    ]);
    table(services, {
      cols: [
        { t: 'Служба', f: (s) => '<b>' + h(s.title) + '</b><div class="muted small">' + h(s.name) + '</div>' },
        { t: 'Состояние', f: (s) => (s.active ? tag('работает', 'ok') : tag('остановлена', 'err')) },
      ],
      rows: d.services || [],
      actions: serviceActions,
      empty: { icon: 'server', title: 'Служб нет' },
    });
  },
});

page('ips', {
  title: 'IP-адреса',
  async render(view) {
    head(view, 'IP-адреса');
    const body = panel(view, '');
    const rows = (await api('system.ips')) || [];
    if (!view.isConnected) return;
    table(body, {
      cols: [
        { t: 'Адрес', f: (r) => '<b>' + h(r.ip) + '</b><span class="muted">/' + h(r.prefix) + '</span>' },
        { t: 'Версия', f: (r) => h(r.version) },
        { t: 'Тип', f: (r) => (r.scope === 'публичный' ? tag(r.scope, 'ok') : h(r.scope)) },
        { t: 'Интерфейс', f: (r) => h(r.iface) + (r.up ? '' : ' ' + tag('выключен', 'warn')) },
      ],
      rows,
      actions: (r) => [{ icon: 'copy', title: 'Копировать', fn: () => copyText(r.ip) }],
      empty: { icon: 'ip', title: 'Адресов не найдено' },
    });
  },
});

// ---------- terminal ----------

// The terminal library is large; it is fetched only when this page is first opened.
let vendorLoading = null;
function loadTerminalLibrary() {
  if (vendorLoading) return vendorLoading;
  const script = (src) => new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.onload = resolve;
    s.onerror = () => reject(new Error('Не удалось загрузить ' + src));
    document.head.appendChild(s);
  });
  const css = document.createElement('link');
  css.rel = 'stylesheet';
  css.href = '/vendor/xterm.css';
  document.head.appendChild(css);
  vendorLoading = script('/vendor/xterm.js').then(() => script('/vendor/addon-fit.js'));
  vendorLoading.catch(() => { vendorLoading = null; });
  return vendorLoading;
}

page('shell', {
  title: 'Shell-клиент',
  async render(view) {
    head(view, 'Shell-клиент', { sub: 'Терминал сервера с правами root. Сессия закрывается при уходе со страницы.' });
    const card = el('<div class="card term-card"><div class="term" data-term></div></div>');
    view.appendChild(card);
    let left = false;
    let term = null;
    let ws = null;
    let onResize = null;
    App.cleanup = () => {
      left = true;
      if (onResize) window.removeEventListener('resize', onResize);
      if (ws) ws.close();
      if (term) term.dispose();
    };
    await loadTerminalLibrary();
    // Left while the library was loading: nothing to create.
    if (left || !view.isConnected) return;
    term = new window.Terminal({ fontFamily: 'monospace', fontSize: 14, cursorBlink: true, theme: { background: '#0f1424' } });
    const fit = new window.FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(card.querySelector('[data-term]'));
    fit.fit();
    ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/shell');
    ws.binaryType = 'arraybuffer';
    const enc = new TextEncoder();
    const sendSize = () => {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'resize', cols: term.cols, rows: term.rows }));
    };
    onResize = () => { fit.fit(); sendSize(); };
    window.addEventListener('resize', onResize);
    ws.addEventListener('open', sendSize);
    ws.addEventListener('message', (e) => {
      term.write(typeof e.data === 'string' ? e.data : new Uint8Array(e.data));
    });
    ws.addEventListener('close', () => { if (!left) term.write('\r\n\x1b[33m[сессия закрыта]\x1b[0m\r\n'); });
    term.onData((data) => { if (ws.readyState === WebSocket.OPEN) ws.send(enc.encode(data)); });
    term.focus();
  },
});

// The panel's own address and certificate, changed from the server information page.
async function panelAddressForm() {
  const d = (await api('panel.settings')) || {};
  const certs = d.certs || [];
  openForm({
    title: 'Адрес и SSL панели',
    ok: 'Применить',
    fields: [
      { name: 'domain', label: 'Домен панели', required: true, value: d.domain || '', placeholder: 'panel.example.com',
        hint: 'Создайте A-запись этого имени на IP сервера. Панель продолжит работать и на порту 3333.' },
      { name: 'mode', label: 'Сертификат', type: 'seg', value: d.certificate ? 'existing' : 'le',
        options: [['le', 'Выпустить Let’s Encrypt'], ['existing', 'Выбрать из SSL-сертификатов'], ['self', 'Самоподписанный (браузер предупредит)']] },
      { name: 'certificate', label: 'SSL-сертификат', type: 'select', required: true, value: d.certificate || (certs[0] ? certs[0].name : ''),
        options: certs.map((c) => [c.name, c.name]), show: (v) => v.mode === 'existing' },
      { name: 'email', label: 'E-mail для Let’s Encrypt', show: (v) => v.mode === 'le' },
      { type: 'html', html: d.url ? '<div class="hint">Текущий адрес: <a href="' + h(d.url) + '" target="_blank" rel="noopener">' + h(d.url) + '</a></div>' : '' },
    ],
    submit: async (v) => {
      const r = await api('panel.configure', { domain: v.domain.trim(), mode: v.mode,
        certificate: v.mode === 'existing' ? v.certificate : '', email: v.mode === 'le' ? v.email.trim() : '' });
      watchJob(r.job);
    },
  });
}
