'use strict';
// The file manager: listing, editor, uploads and downloads, and the operations on a selection.

const TEXT_EXTS = ['php', 'htm', 'html', 'css', 'js', 'mjs', 'json', 'txt', 'md', 'xml', 'yml', 'yaml', 'ini', 'conf',
  'htaccess', 'env', 'sh', 'py', 'rb', 'go', 'sql', 'csv', 'log', 'svg', 'twig', 'tpl', 'vue', 'ts', 'jsx', 'tsx', 'lock',
  'gitignore', 'example'];
const FILES_HOME = '/var/www';

function joinPath(dir, name) { return (dir === '/' ? '' : dir) + '/' + name; }
function parentPath(p) {
  const i = p.replace(/\/+$/, '').lastIndexOf('/');
  return i <= 0 ? '/' : p.slice(0, i);
}
function baseName(p) { return p.replace(/\/+$/, '').split('/').pop(); }

// Files that are not text (by extension) and not empty are downloaded rather than opened;
// a name with no dot at all (Makefile, LICENSE) is taken for text.
function opensAsText(name, size) {
  const dot = name.lastIndexOf('.');
  if (dot < 0 || Number(size) === 0) return true;
  return TEXT_EXTS.includes(name.slice(dot + 1).toLowerCase());
}

function downloadFile(path) {
  const a = document.createElement('a');
  a.href = '/api/files/download?path=' + encodeURIComponent(path);
  a.download = baseName(path);
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function crumbsHTML(path) {
  const parts = path.split('/').filter(Boolean);
  let acc = '';
  return '<a href="#" data-go="/">/</a>' + parts.map((p) => {
    acc += '/' + p;
    return '<span class="muted">/</span><a href="#" data-go="' + h(acc) + '">' + h(p) + '</a>';
  }).join('');
}

async function uploadFiles(dir, files) {
  if (!files || !files.length) return false;
  const fd = new FormData();
  for (const f of files) fd.append('file', f, f.name);
  toast('Загружаю ' + plural(files.length, 'файл', 'файла', 'файлов') + '…', 'info');
  let body = null;
  try {
    const res = await fetch('/api/files/upload?path=' + encodeURIComponent(dir), {
      method: 'POST', body: fd, credentials: 'same-origin', headers: { 'X-Zenivolta': '1' },
    });
    if (res.status === 401) { showLogin(); return false; }
    try { body = await res.json(); } catch (e) { body = { error: 'Ошибка ответа сервера (' + res.status + ')' }; }
  } catch (e) {
    body = { error: 'Нет связи с сервером' };
  }
  if (body && body.error) { toast(body.error, 'err'); return false; }
  toast('Загружено');
  return true;
}

async function openFile(row, path) {
  if (!opensAsText(row.name, row.size)) { downloadFile(path); return; }
  let d;
  try {
    d = await api('files.read', { path });
  } catch (e) {
    if (/текстовый|3 МБ/.test(e.message)) { downloadFile(path); return; }
    throw e;
  }
  const f = openForm({
    title: row.name,
    wide: true,
    fields: [
      { type: 'html', html: '<code class="small">' + h(path) + '</code>' },
      { name: 'text', label: 'Содержимое', type: 'textarea', rows: 24, value: d.text || '' },
    ],
    submit: async (v) => {
      await api('files.write', { path, text: v.text });
      toast('Сохранено');
      return false;
    },
  });
  f.el.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') {
      e.preventDefault();
      f.el.querySelector('[data-ok]').click();
      return;
    }
    if (e.key === 'Tab' && e.target.tagName === 'TEXTAREA') {
      e.preventDefault();
      const ta = e.target;
      const s = ta.selectionStart;
      ta.setRangeText('    ', s, ta.selectionEnd, 'end');
      ta.dispatchEvent(new Event('input', { bubbles: true }));
    }
  });
}

// A drawer to choose a destination folder; only the latest listing counts, and confirming is
// possible only once some folder was actually listed.
function pickFolder(start, verb, count, done) {
  let current = null;
  const newest = latestOnly();
  const f = openForm({
    title: verb + ' ' + plural(count, 'объект', 'объекта', 'объектов'),
    ok: verb + ' сюда',
    fields: [{ type: 'html', html: '<div class="picker" data-picker>' +
      '<div class="inrow"><input data-addr autocomplete="off"><button type="button" class="btn" data-goto>Перейти</button></div>' +
      '<div class="row-acts"><button type="button" class="btn sm" data-up>↑ Наверх</button></div>' +
      '<div class="crumbs" data-crumbs></div><div class="picker-list" data-list></div></div>' }],
    submit: async () => {
      if (current === null) throw new Error('Сначала выберите доступную папку');
      await done(current);
    },
  });
  const box = f.el.querySelector('[data-picker]');
  const okBtn = f.el.querySelector('[data-ok]');
  const addr = box.querySelector('[data-addr]');
  const list = box.querySelector('[data-list]');
  const load = async (path) => {
    const my = newest();
    current = null;
    okBtn.disabled = true;
    addr.value = path;
    list.innerHTML = spinner();
    try {
      const d = await api('files.list', { path });
      if (!my()) return;
      current = d.path;
      addr.value = d.path;
      okBtn.disabled = false;
      box.querySelector('[data-crumbs]').innerHTML = crumbsHTML(d.path);
      const dirs = (d.rows || []).filter((r) => r.dir);
      list.innerHTML = dirs.length
        ? dirs.map((r) => '<a href="#" class="picker-dir" data-go="' + h(joinPath(d.path, r.name)) + '">' + icon('folder') + '<span>' + h(r.name) + '</span></a>').join('')
        : '<div class="muted">Вложенных папок нет</div>';
    } catch (e) {
      if (!my()) return;
      list.innerHTML = '<div class="load-failed">' + h(e.message) + '</div><button type="button" class="btn sm" data-retry>Повторить</button>';
      list.querySelector('[data-retry]').addEventListener('click', () => load(path));
    }
  };
  box.addEventListener('click', (e) => {
    const g = e.target.closest('[data-go]');
    if (g) { e.preventDefault(); load(g.dataset.go); return; }
    if (e.target.closest('[data-goto]')) { e.preventDefault(); load(addr.value.trim() || '/'); return; }
    if (e.target.closest('[data-up]')) { e.preventDefault(); load(parentPath(current || addr.value || '/')); }
  });
  addr.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); load(addr.value.trim() || '/'); } });
  load(start);
}

page('files', {
  title: 'Менеджер файлов',
  async render(view, params) {
    let path = params.path || store.get('files.path', '') || FILES_HOME;
    let rows = [];
    const selected = new Set();
    head(view, 'Менеджер файлов');
    const card = el('<div class="card files-card"><div class="crumbs" data-crumbs></div><div class="toolbar" data-tools></div>' +
      '<div class="card-body"><div class="loading">' + spinner() + '</div></div>' +
      '<input type="file" multiple hidden data-upload></div>');
    view.appendChild(card);
    const body = card.querySelector('.card-body');
    const tools = card.querySelector('[data-tools]');
    const picker = card.querySelector('[data-upload]');
    const full = (name) => joinPath(path, name);
    const chosen = () => rows.filter((r) => selected.has(r.name));

    const TOOLS = [
      ['up', 'chevron', 'Наверх', 0], ['mkdir', 'folder', 'Папка', 0], ['create', 'file', 'Файл', 0], ['upload', 'upload', 'Загрузить', 0],
      ['download', 'download', 'Скачать', 1], ['rename', 'edit', 'Переименовать', 1], ['extract', 'archive', 'Распаковать', 1],
      ['copy', 'copy', 'Копировать', 2], ['move', 'external', 'Переместить', 2], ['chmod', 'key', 'Права', 2],
      ['compress', 'archive', 'Архив', 2], ['delete', 'trash', 'Удалить', 2],
    ];
    const drawTools = () => {
      const n = selected.size;
      tools.innerHTML = TOOLS.map(([k, ic, label, need]) => {
        const off = (need === 1 && n !== 1) || (need === 2 && n < 1);
        return '<button class="btn sm' + (k === 'delete' ? ' danger-text' : '') + '" data-t="' + k + '"' + (off ? ' disabled' : '') + '>' + icon(ic) + '<span>' + h(label) + '</span></button>';
      }).join('');
    };

    const draw = () => {
      card.querySelector('[data-crumbs]').innerHTML = crumbsHTML(path);
      drawTools();
      if (!rows.length) {
        body.innerHTML = '<div class="empty">' + icon('folder') + '<div class="empty-title">Папка пуста</div><div class="muted">Перетащите файлы сюда, чтобы загрузить</div></div>';
        return;
      }
      body.innerHTML = '<div class="tablewrap"><table class="tbl files"><thead><tr><th><input type="checkbox" data-all' +
        (selected.size === rows.length ? ' checked' : '') + '></th><th>Имя</th><th>Размер</th><th>Права</th><th>Владелец</th><th>Изменён</th></tr></thead><tbody>' +
        rows.map((r, i) => '<tr data-r="' + i + '"><td><input type="checkbox" data-sel="' + i + '"' + (selected.has(r.name) ? ' checked' : '') + '></td>' +
          '<td><a href="#" class="fname" data-open="' + i + '">' + icon(r.dir ? 'folder' : 'file') + '<span>' + h(r.name) + '</span></a>' + (r.link ? ' ' + tag('ссылка') : '') + '</td>' +
          '<td>' + (r.dir ? '' : h(fmtBytes(r.size))) + '</td><td><code class="small">' + h(r.mode) + '</code></td><td>' + h(r.owner) + '</td>' +
          '<td>' + h(fmtDate(r.mtime)) + '</td></tr>').join('') + '</tbody></table></div>';
    };

    const load = async (p) => {
      let d;
      try {
        d = await api('files.list', { path: p });
      } catch (e) {
        if (p === FILES_HOME) throw e;
        fail(e);
        d = await api('files.list', { path: FILES_HOME });
      }
      if (!view.isConnected) return;
      path = d.path;
      store.set('files.path', path);
      rows = (d.rows || []).slice().sort((a, b) => (b.dir - a.dir) || a.name.localeCompare(b.name));
      selected.clear();
      draw();
    };
    const reload = () => load(path);

    const nameForm = (title, label, value, send) => openForm({
      title, fields: [{ name: 'name', label, required: true, value: value || '' }],
      submit: async (v) => { await send(v.name.trim()); await reload(); },
    });

    const actions = {
      up: () => load(parentPath(path)),
      mkdir: () => nameForm('Новая папка', 'Имя папки', '', (name) => api('files.mkdir', { path, name })),
      create: () => nameForm('Новый файл', 'Имя файла', '', (name) => api('files.create', { path, name })),
      upload: () => picker.click(),
      download: () => downloadFile(full(chosen()[0].name)),
      rename: () => {
        const r = chosen()[0];
        nameForm('Переименовать ' + r.name, 'Новое имя', r.name, (to) => api('files.rename', { path: full(r.name), to }));
      },
      extract: async () => {
        toast('Распаковываю…', 'info');
        await api('files.extract', { path: full(chosen()[0].name) });
        toast('Распаковано');
        await reload();
      },
      copy: () => {
        const paths = chosen().map((r) => full(r.name));
        pickFolder(path, 'Копировать', paths.length, async (to) => {
          await api('files.copy', { paths, to });
          toast('Скопировано');
          await reload();
        });
      },
      move: () => {
        const names = chosen().map((r) => r.name);
        pickFolder(path, 'Переместить', names.length, async (to) => {
          for (const n of names) await api('files.rename', { path: full(n), to: joinPath(to, n) });
          toast('Перемещено');
          await reload();
        });
      },
      chmod: () => {
        const list = chosen();
        openForm({
          title: 'Права доступа',
          fields: [
            { name: 'mode', label: 'Права (восьмеричные)', required: true, value: list.length === 1 ? list[0].mode : '0644' },
            { name: 'owner', label: 'Владелец (пусто — не менять)' },
            { name: 'recursive', label: 'Для вложенных файлов и папок', type: 'checkbox' },
          ],
          submit: async (v) => {
            await api('files.chmod', { paths: list.map((r) => full(r.name)), mode: v.mode.trim(), owner: v.owner.trim(), recursive: v.recursive });
            await reload();
          },
        });
      },
      compress: () => {
        const list = chosen();
        openForm({
          title: 'Создать архив',
          ok: 'Создать',
          fields: [{ name: 'name', label: 'Имя архива', required: true, hint: '.zip или .tar.gz',
            value: (list.length === 1 ? list[0].name : 'archive') + '.zip' }],
          submit: async (v) => {
            await api('files.compress', { paths: list.map((r) => full(r.name)), name: v.name.trim() });
            toast('Архив создан');
            await reload();
          },
        });
      },
      delete: async () => {
        const list = chosen();
        const names = list.slice(0, 8).map((r) => r.name).join(', ') + (list.length > 8 ? ', …' : '');
        if (!(await confirmBox('Удалить ' + plural(list.length, 'объект', 'объекта', 'объектов') + '?', names))) return;
        await api('files.delete', { paths: list.map((r) => full(r.name)) });
        await reload();
      },
    };

    tools.addEventListener('click', (e) => {
      const b = e.target.closest('[data-t]');
      if (b && !b.disabled) Promise.resolve().then(() => actions[b.dataset.t]()).catch(fail);
    });
    card.querySelector('[data-crumbs]').addEventListener('click', (e) => {
      const a = e.target.closest('[data-go]');
      if (a) { e.preventDefault(); load(a.dataset.go).catch(fail); }
    });
    body.addEventListener('change', (e) => {
      if (e.target.matches('[data-all]')) {
        if (e.target.checked) rows.forEach((r) => selected.add(r.name)); else selected.clear();
        draw();
      } else if (e.target.matches('[data-sel]')) {
        const r = rows[Number(e.target.dataset.sel)];
        if (e.target.checked) selected.add(r.name); else selected.delete(r.name);
        drawTools();
        const all = body.querySelector('[data-all]');
        if (all) all.checked = selected.size === rows.length;
      }
    });
    body.addEventListener('click', (e) => {
      const a = e.target.closest('[data-open]');
      if (!a) return;
      e.preventDefault();
      const r = rows[Number(a.dataset.open)];
      if (r.dir) load(full(r.name)).catch(fail);
      else openFile(r, full(r.name)).catch(fail);
    });
    picker.addEventListener('change', async () => {
      const files = Array.from(picker.files || []);
      picker.value = '';
      if (await uploadFiles(path, files)) await reload().catch(fail);
    });
    card.addEventListener('dragover', (e) => { e.preventDefault(); card.classList.add('drop'); });
    card.addEventListener('dragleave', () => card.classList.remove('drop'));
    card.addEventListener('drop', async (e) => {
      e.preventDefault();
      card.classList.remove('drop');
      const files = Array.from((e.dataTransfer && e.dataTransfer.files) || []);
      if (await uploadFiles(path, files)) await reload().catch(fail);
    });
    await load(path);
  },
});
