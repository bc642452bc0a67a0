'use strict';
// Flows through the pages of databases, DNS, mail, files, cron, FTP and backups, and through the
// settings forms in the pages' cards, run by console.test.js after every page was opened. Each
// flow works the page the way an administrator would: buttons, drawer forms, windows and toasts.

const SITE_ROOT = '/var/www/example/data/www/example.com';

module.exports = function flows({ page, check, assert, open, settle, XSS }) {
  // Sets a field of the open drawer found by its label (a required field's " *" ignored).
  const fill = async (label, value) => {
    // Forms open after their data arrives; wait for the field rather than the drawer alone.
    await page.waitForFunction((l) => {
      const drawers = document.querySelectorAll('.drawer-wrap');
      const d = drawers[drawers.length - 1];
      return d && Array.from(d.querySelectorAll('.field')).some((x) => x.firstElementChild && x.firstElementChild.textContent.replace(/ \*$/, '') === l);
    }, label, { timeout: 10000 });
    await setField(label, value);
  };
  const setField = (label, value) => page.evaluate(([l, v]) => {
    const drawers = document.querySelectorAll('.drawer-wrap');
    const d = drawers[drawers.length - 1];
    const f = Array.from(d.querySelectorAll('.field')).find((x) => x.firstElementChild && x.firstElementChild.textContent.replace(/ \*$/, '') === l);
    if (!f) throw new Error('no field ' + l);
    const inp = f.querySelector('input, textarea, select');
    inp.value = v;
    inp.dispatchEvent(new Event(inp.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  }, [label, value]);
  const seg = (label) => page.click('.drawer-wrap .seg button:text-is("' + label + '")');
  const submit = async () => {
    await page.click('.drawer-wrap >> nth=-1 >> [data-ok]');
  };
  const drawerGone = () => page.waitForSelector('.drawer-wrap', { state: 'detached', timeout: 10000 });
  const headBtn = (label) => page.click('.head-acts :text-is("' + label + '")');
  const rowBtn = (rowText, title) => page.click('#view tbody tr:has-text("' + rowText + '") button[title="' + title + '"]');
  const toastSeen = (text) => page.waitForSelector('.toast:has-text("' + text + '")', { timeout: 10000 });
  const secrets = async (title) => {
    await page.waitForSelector('.modal h3:text-is("' + title + '")', { timeout: 10000 });
    const pairs = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.modal .secret'))
      .map((s) => [s.querySelector('span').textContent, s.querySelector('code').textContent])));
    await page.click('.modal [data-close]');
    return pairs;
  };
  const noMarkupFrom = async (what) => {
    const r = await page.evaluate(() => ({ imgs: document.querySelectorAll('#view img, .drawer-wrap img, .modal img').length, xss: window.__zvXss }));
    assert(r.imgs === 0 && r.xss === undefined, what + ': markup from a typed value was interpreted');
  };
  const viewText = () => page.textContent('#view');

  return async function run() {
    await check('database: created with the secrets window, listed', async () => {
      await open(page, 'db');
      await headBtn('Создать базу');
      await fill('Имя базы', 'browser_db');
      await fill('Пользователь', 'browser_user');
      await submit();
      const s = await secrets('База создана');
      assert(s['Хост'] === 'localhost', 'host ' + JSON.stringify(s));
      assert(s['База данных'] === 'browser_db' && s['Пользователь'] === 'browser_user', JSON.stringify(s));
      assert(/^[A-Za-z0-9]{16}$/.test(s['Пароль'] || ''), 'password ' + s['Пароль']);
      await settle(page);
      assert((await viewText()).includes('browser_db'), 'database not listed');
      await rowBtn('browser_db', 'Сменить пароль');
      await submit();
      const p = await secrets('Пароль изменён');
      assert(p['Пользователь'] === 'browser_user' && p['Пароль'], JSON.stringify(p));
    });

    const ZONE = 'zone-check.example.net';
    const RECORDS = [
      ['A', 'web', '192.0.2.10'], ['AAAA', 'web6', '2001:db8::10'], ['CNAME', 'alias', 'web.' + ZONE + '.'],
      ['MX', '', 'mx2.' + ZONE + '.', '20'], ['TXT', 'note', XSS], ['NS', 'sub', 'ns3.example.org.'],
      ['SRV', '_sip._tcp', '5 5060 sip.' + ZONE + '.', '10'], ['CAA', '', '0 issuewild "letsencrypt.org"'],
    ];
    await check('DNS: a zone, one record of every type, the zone file', async () => {
      await open(page, 'dns');
      await headBtn('Создать зону');
      await fill('Домен', ZONE);
      await submit();
      await toastSeen('Зона создана');
      await page.waitForFunction((z) => location.hash.includes('zone=' + z) && document.querySelector('#view h1') &&
        document.querySelector('#view h1').textContent === z, ZONE, { timeout: 10000 });
      await settle(page);
      for (const [type, name, value, prio] of RECORDS) {
        await headBtn('Добавить запись');
        await seg(type);
        await fill('Имя', name);
        if (prio) await fill('Приоритет', prio);
        await fill('Значение', value);
        await submit();
        await drawerGone();
        await settle(page);
      }
      const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#view tbody tr'))
        .map((tr) => Array.from(tr.children).slice(0, 3).map((td) => td.textContent)));
      for (const [type, name, value, prio] of RECORDS) {
        const want = (prio ? prio + ' ' : '') + value;
        assert(rows.some((r) => r[1] === type && r[0] === (name || '@') && r[2] === want), type + ' record not listed: ' + JSON.stringify(rows));
      }
      const order = rows.map((r) => r[1]);
      const rank = ['NS', 'A', 'AAAA', 'CNAME', 'MX', 'TXT', 'SRV', 'CAA'];
      assert(order.every((t, i) => i === 0 || rank.indexOf(order[i - 1]) <= rank.indexOf(t)), 'records not sorted by type: ' + order);
      await noMarkupFrom('zone page');
      await headBtn('Файл зоны');
      const text = await page.textContent('.modal pre');
      for (const [type] of RECORDS) assert(new RegExp('\\tIN\\t' + type + '\\t').test(text), type + ' missing in the zone file');
      assert(text.includes('_sip._tcp') && text.includes('2001:db8::10'), 'zone file lacks the records');
      await page.click('.modal [data-close]');
    });

    await check('mail: server set up through its job, a domain, a mailbox with its secrets, an alias', async () => {
      await open(page, 'mail');
      assert((await viewText()).includes('Почтовый сервер ещё не настроен'), 'not-ready state missing');
      await headBtn('Настроить почту');
      await fill('Имя почтового сервера', 'mail.example.com');
      await submit();
      await page.waitForFunction(() => {
        const s = document.querySelector('.modal [data-close-btn]');
        return s && s.textContent === 'Закрыть и обновить';
      }, null, { timeout: 30000 });
      await page.click('.modal [data-close-btn]');
      await settle(page);
      await headBtn('Добавить домен');
      await fill('Домен', 'example.com');
      await submit();
      await toastSeen('Домен добавлен. Настройте его DNS-записи.');
      await settle(page);
      await headBtn('Создать ящик');
      await fill('Имя ящика', 'info');
      await submit();
      const s = await secrets('Данные почтового ящика');
      assert(s['Логин'] === 'info@example.com' && s['Пароль'] && s['Сервер'] === 'mail.example.com', JSON.stringify(s));
      await settle(page);
      await headBtn('Псевдоним');
      await fill('Адрес псевдонима', 'sales+team@example.com');
      await submit();
      await toastSeen('Псевдоним сохранён');
      await settle(page);
      const cells = await page.evaluate(() => Array.from(document.querySelectorAll('#view td')).map((td) => td.textContent));
      assert(cells.includes('info@example.com') && cells.includes('sales+team@example.com'), 'box or alias not listed');
      await rowBtn('info@example.com', 'Отключить');
      await page.waitForSelector('#view tbody tr:has-text("info@example.com") .tag:text-is("Отключён")', { timeout: 5000 });
      await page.click('#view button:has-text("DNS: MX, SPF, DKIM, DMARC")');
      const dns = await page.textContent('.modal pre');
      assert(/zeni\._domainkey\.example\.com {2}TXT {2}v=DKIM1/.test(dns), 'DKIM record missing: ' + dns.slice(0, 200));
      await page.click('.modal [data-close]');
      await noMarkupFrom('mail page');
    });

    await check('files: create, edit, rename, copy, archive, upload, unpack, download, move two into a folder', async () => {
      await open(page, 'files', { path: SITE_ROOT });
      const names = () => page.evaluate(() => Array.from(document.querySelectorAll('#view .fname span')).map((s) => s.textContent));
      const select = async (list) => {
        await page.evaluate(() => document.querySelectorAll('#view [data-sel]:checked').forEach((c) => c.click()));
        for (const n of list) await page.click('#view tr:has(.fname span:text-is("' + n.replace(/"/g, '\\"') + '")) [data-sel]');
      };
      const tool = (label) => page.click('#view .toolbar button:has-text("' + label + '")');
      const listed = (n) => page.waitForSelector('#view .fname span:text-is("' + n.replace(/"/g, '\\"') + '")', { timeout: 10000 });

      await tool('Файл');
      await fill('Имя файла', 'note.txt');
      await submit();
      await listed('note.txt');
      await page.click('#view .fname:has-text("note.txt")');
      await page.waitForSelector('.drawer-wrap textarea');
      await page.fill('.drawer-wrap textarea', 'первая строка');
      await page.keyboard.press('Control+s');
      await toastSeen('Сохранено');
      assert(await page.$('.drawer-wrap textarea'), 'editor closed on save');
      await page.keyboard.press('Escape');
      await drawerGone();

      await select(['note.txt']);
      await tool('Переименовать');
      await fill('Новое имя', XSS);
      await submit();
      await listed(XSS);
      await noMarkupFrom('file list');

      await select([XSS]);
      await tool('Копировать');
      await page.waitForSelector('.drawer-wrap .picker-dir:has-text("assets")');
      await page.click('.drawer-wrap .picker-dir:has-text("assets")');
      await page.waitForFunction(() => document.querySelector('.drawer-wrap [data-addr]').value.endsWith('/assets') &&
        !document.querySelector('.drawer-wrap [data-ok]').disabled);
      await submit();
      await toastSeen('Скопировано');

      await select(['index.php']);
      await tool('Архив');
      await submit();
      await toastSeen('Архив создан');

      await page.setInputFiles('#view input[data-upload]', [
        { name: 'upload.zip', mimeType: 'application/zip', buffer: Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'binary') },
        { name: 'second.txt', mimeType: 'text/plain', buffer: Buffer.from('второй файл\n') },
      ]);
      await toastSeen('Загружено');
      await listed('upload.zip');
      await listed('second.txt');

      await select(['upload.zip']);
      await tool('Распаковать');
      await toastSeen('Распаковано');

      await select(['second.txt']);
      const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), tool('Скачать')]);
      const fs = require('fs');
      const got = fs.readFileSync(await dl.path(), 'utf8');
      assert(got === 'второй файл\n', 'downloaded ' + JSON.stringify(got));

      await tool('Папка');
      await fill('Имя папки', 'moved');
      await submit();
      await listed('moved');
      await select(['second.txt', 'upload.zip']);
      await tool('Переместить');
      await page.waitForSelector('.drawer-wrap .picker-dir:has-text("moved")');
      await page.click('.drawer-wrap .picker-dir:has-text("moved")');
      await page.waitForFunction(() => document.querySelector('.drawer-wrap [data-addr]').value.endsWith('/moved') &&
        !document.querySelector('.drawer-wrap [data-ok]').disabled);
      await submit();
      await toastSeen('Перемещено');
      await settle(page);
      const after = await names();
      assert(!after.includes('second.txt') && !after.includes('upload.zip'), 'files still in the old folder: ' + after);
      await page.click('#view .fname:has-text("moved")');
      await listed('second.txt');
      await listed('upload.zip');
    });

    await check('cron: a job saved, run now with its result window', async () => {
      await open(page, 'cron');
      await headBtn('Добавить задание');
      await fill('Шаблон расписания', '*/15 * * * *');
      const sched = await page.evaluate(() => Array.from(document.querySelectorAll('.drawer-wrap .field'))
        .find((f) => f.firstElementChild.textContent.startsWith('Расписание')).querySelector('input').value);
      assert(sched === '*/15 * * * *', 'preset not copied: ' + sched);
      await fill('Команда', 'echo browser-check');
      await fill('Комментарий', XSS);
      await submit();
      await toastSeen('Сохранено');
      await settle(page);
      const row = '#view tbody tr:has-text("echo browser-check")';
      assert((await page.textContent(row)).includes('Каждые 15 минут'), 'preset description missing');
      assert((await page.textContent(row)).includes(XSS), 'comment not shown literally');
      await noMarkupFrom('cron page');
      await page.click(row + ' button[title="Запустить сейчас"]');
      await page.waitForSelector('.modal h3:text-is("Результат: echo browser-check")', { timeout: 10000 });
      await page.click('.modal [data-close]');
      await page.click(row + ' button[title="Выключить"]');
      await page.waitForSelector(row + ' .tag:text-is("выключено")', { timeout: 5000 });
    });

    await check('FTP: an account created with its secrets, its password changed', async () => {
      await open(page, 'ftp');
      await headBtn('Создать FTP-пользователя');
      await fill('Логин', 'browser_ftp');
      await submit();
      const s = await secrets('FTP-пользователь создан');
      assert(s['Порт'] === '21' && s['Логин'] === 'browser_ftp' && s['Сервер'] === '127.0.0.1', JSON.stringify(s));
      assert(/^[A-Za-z0-9]{14}$/.test(s['Пароль'] || ''), 'password ' + s['Пароль']);
      await settle(page);
      await rowBtn('browser_ftp', 'Сменить пароль');
      const p = await secrets('Пароль изменён');
      assert(p['Логин'] === 'browser_ftp' && /^[A-Za-z0-9]{14}$/.test(p['Пароль'] || '') && p['Пароль'] !== s['Пароль'], JSON.stringify(p));
    });

    await check('shell: the demo notice, then the closed session', async () => {
      await open(page, 'shell');
      await page.waitForFunction(() => {
        const rows = document.querySelector('#view .xterm-rows');
        return rows && rows.textContent.includes('[сессия закрыта]');
      }, null, { timeout: 15000 });
      const text = await page.textContent('#view .xterm-rows');
      assert(text.indexOf('Демо-режим: терминал доступен только на сервере.') >= 0, 'demo notice missing: ' + text.trim().slice(0, 200));
      assert(text.indexOf('Демо-режим') < text.indexOf('[сессия закрыта]'), 'notice after the close');
      await open(page, 'dashboard');
      assert(await page.$('.xterm') === null, 'terminal left behind');
    });

    await check('shell: left while its library is still loading, no terminal and no session', async () => {
      const p2 = await page.context().newPage();
      const sockets = [];
      p2.on('websocket', (w) => sockets.push(w.url()));
      await p2.route('**/vendor/xterm.js', async (r) => { await new Promise((res) => setTimeout(res, 1500)); await r.continue(); });
      await p2.goto(page.url().replace(/#.*$/, '') + '#/shell');
      await p2.waitForSelector('.shell');
      await p2.waitForTimeout(300);
      await p2.evaluate(() => go('dashboard'));
      await p2.waitForTimeout(2500);
      const terms = await p2.evaluate(() => document.querySelectorAll('.xterm').length);
      await p2.close();
      assert(terms === 0 && !sockets.length, 'terminal created after leaving: ' + terms + ' ' + sockets.join(','));
    });

    await check('backups: a copy made and listed', async () => {
      await open(page, 'backups');
      const before = await page.$$eval('#view tbody tr', (t) => t.length);
      await headBtn('Создать копию');
      await fill('Сайт', 'example.com');
      await fill('Содержимое', 'files');
      await submit();
      await toastSeen('Копия создаётся…');
      await page.waitForFunction((n) => {
        const rows = Array.from(document.querySelectorAll('#view tbody tr'));
        return rows.length > n && !rows.some((r) => r.textContent.includes('создаётся')) &&
          rows.some((r) => r.textContent.includes('example.com') && r.textContent.includes('файлы') && !r.textContent.includes('авто'));
      }, before, { timeout: 20000 });
    });

    // The settings forms drawn into a page's cards (not drawers): what was typed reaches the
    // server, comes back when the page is opened again, and a value the server refuses leaves
    // the saved one in place.
    const card = (title) => '#view .card:has(> h2:text-is("' + title + '")) form';
    const saveIn = async (form, button = 'Сохранить') => {
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
      await page.click(form + ' button:text-is("' + button + '")');
      await page.waitForSelector('.toast', { timeout: 10000 });
      return page.evaluate(() => Array.from(document.querySelectorAll('.toast')).map((t) => t.className + ': ' + t.textContent).join(' | '));
    };
    const formValues = (form) => page.$eval(form, (f) => Object.fromEntries(Array.from(f.elements)
      .filter((e) => e.name).map((e) => [e.name, e.type === 'checkbox' ? e.checked : e.value])));

    await check('backup schedule: saved and shown again; a keep count the server refuses changes nothing', async () => {
      await open(page, 'backups');
      const f = card('Автоматические копии');
      await page.check(f + ' input[name=daily]');
      await page.selectOption(f + ' select[name=hour]', '3');
      await page.fill(f + ' input[name=keep]', ' 12 ');
      const said = await saveIn(f);
      assert(said === 'toast ok: Сохранено', 'save said ' + said);
      await open(page, 'backups');
      let v = await formValues(f);
      assert(v.daily === true && v.hour === '3' && v.keep === '12', 'after reopening ' + JSON.stringify(v));
      await page.fill(f + ' input[name=keep]', 'много');
      const refused = await saveIn(f);
      assert(refused === 'toast err: Хранить от 1 до 60 копий', 'refusal said ' + refused);
      await open(page, 'backups');
      v = await formValues(f);
      assert(v.keep === '12', 'keep after a refused save ' + JSON.stringify(v));
    });

    await check('backup storage: fields typed before switching the target are sent, the test asks the server', async () => {
      const sent = [];
      await page.route('**/api/backups.ftp.save', (r) => {
        const body = JSON.parse(r.request().postData());
        sent.push(body);
        r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: body.test ? 'Подключение работает' : null }) });
      });
      try {
        await open(page, 'backups');
        const f = card('Где хранить копии');
        assert(!(await page.$(f + ' input[name=host]')) && !(await page.$(f + ' button:text-is("Проверить подключение")')), 'FTP fields shown for local copies');
        await page.click(f + ' .seg button:text-is("На FTP-сервере")');
        await page.fill(f + ' input[name=host]', ' ftp.example.net ');
        await page.fill(f + ' input[name=port]', '2121');
        await page.fill(f + ' input[name=user]', 'keeper');
        await page.fill(f + ' input[name=pass]', 'Secret-1');
        await page.uncheck(f + ' input[name=tls]');
        await page.click(f + ' .seg button:text-is("Здесь и на FTP")');
        const tested = await saveIn(f, 'Проверить подключение');
        assert(tested === 'toast ok: Подключение работает', 'test said ' + tested);
        const saved = await saveIn(f);
        assert(saved === 'toast ok: Сохранено', 'save said ' + saved);
        await page.click(f + ' .seg button:text-is("На этом сервере")');
        assert(!(await page.$(f + ' input[name=host]')) && !(await page.$(f + ' button:text-is("Проверить подключение")')), 'FTP fields still shown');
        await saveIn(f);
        const ftp = { host: 'ftp.example.net', port: 2121, user: 'keeper', pass: 'Secret-1', dir: '/zenivolta', tls: false };
        const want = [{ target: 'both', test: true, ftp }, { target: 'both', test: false, ftp }, { target: 'local', test: false, ftp }];
        assert(JSON.stringify(sent) === JSON.stringify(want), 'sent ' + JSON.stringify(sent));
      } finally {
        await page.unroute('**/api/backups.ftp.save');
      }
    });

    await check('notice settings: saved and shown again; a threshold the server refuses changes nothing', async () => {
      await open(page, 'notices');
      const f = card('Настройки');
      await page.fill(f + ' input[name=email]', ' alerts@example.org ');
      await page.fill(f + ' input[name=disk_warn]', '85 %');
      const said = await saveIn(f);
      assert(said === 'toast ok: Сохранено', 'save said ' + said);
      await open(page, 'notices');
      let v = await formValues(f);
      assert(v.email === 'alerts@example.org' && v.disk_warn === '85', 'after reopening ' + JSON.stringify(v));
      await page.fill(f + ' input[name=disk_warn]', '');
      const refused = await saveIn(f);
      assert(refused === 'toast err: Порог диска от 50 до 99%', 'refusal said ' + refused);
      await open(page, 'notices');
      v = await formValues(f);
      assert(v.disk_warn === '85', 'threshold after a refused save ' + JSON.stringify(v));
    });

    await check('DNS settings for new zones: saved and shown again', async () => {
      const before = await page.evaluate(() => api('dns.list').then((d) => d.settings || {}));
      try {
        await open(page, 'dns');
        const f = card('Настройки');
        await page.fill(f + ' input[name=nameservers]', ' ns1.example.net ns2.example.net ');
        await page.setChecked(f + ' input[name=mail]', !before.mail);
        const said = await saveIn(f);
        assert(said === 'toast ok: Сохранено', 'save said ' + said);
        await open(page, 'dns');
        const v = await formValues(f);
        assert(v.nameservers === 'ns1.example.net. ns2.example.net.' && v.mail === !before.mail, 'after reopening ' + JSON.stringify(v));
      } finally {
        await page.evaluate((s) => api('dns.settings', { nameservers: (s.nameservers || []).join(' '), mail: !!s.mail }), before);
      }
    });

    await check('typed values stay text on every page after the flows', async () => {
      const keys = await page.evaluate(() => Object.keys(App.pages));
      const bad = [];
      for (const k of keys) {
        await open(page, k, k === 'dns' ? { zone: ZONE } : k === 'files' ? { path: SITE_ROOT } : null);
        const r = await page.evaluate(() => ({ imgs: document.querySelectorAll('#view img').length, xss: window.__zvXss }));
        if (r.imgs || r.xss !== undefined) bad.push(k);
      }
      assert(!bad.length, 'markup interpreted on ' + bad.join(', '));
    });
  };
};
