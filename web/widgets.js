'use strict';
// The console's building blocks: local storage, escaping and formatting, the API client, and
// the widgets every page draws with (windows, drawer forms, settings forms, tables, cards).

// ---------- storage ----------

const store = {
  get(key, def) {
    try {
      const raw = localStorage.getItem('zenivolta.' + key);
      return raw === null ? def : JSON.parse(raw);
    } catch (e) {
      return def;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem('zenivolta.' + key, JSON.stringify(value));
    } catch (e) { /* storage full or blocked: the choice just is not remembered */ }
  },
};

// ---------- escaping and formatting ----------

function h(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

function fmtBytes(n) {
  const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
  let v = Number(n) || 0;
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  let s;
  if (i === 0) s = String(Math.round(v));
  else if (Math.abs(v) < 10) s = v.toFixed(1);
  else s = String(Math.round(v));
  return s + ' ' + units[i];
}

function pad2(n) { return String(n).padStart(2, '0'); }

function parseDate(s) {
  if (!s) return null;
  const d = s instanceof Date ? s : new Date(s);
  if (isNaN(d.getTime()) || d.getFullYear() < 2000) return null;
  return d;
}

function fmtDate(s, withTime = true) {
  const d = parseDate(s);
  if (!d) return '—';
  let out = pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '.' + d.getFullYear();
  if (withTime) out += ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  return out;
}

function fmtTimeSec(s) {
  const d = parseDate(s);
  if (!d) return '—';
  return fmtDate(d) + ':' + pad2(d.getSeconds());
}

function fmtAgo(s) {
  const d = parseDate(s);
  if (!d) return '—';
  const sec = (Date.now() - d.getTime()) / 1000;
  if (sec < 60) return 'только что';
  if (sec < 3600) return Math.floor(sec / 60) + ' мин назад';
  if (sec < 86400) return Math.floor(sec / 3600) + ' ч назад';
  return fmtDate(d);
}

function fmtDuration(sec) {
  sec = Math.max(0, Math.floor(Number(sec) || 0));
  const d = Math.floor(sec / 86400);
  const hr = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60);
  return (d > 0 ? d + ' д ' : '') + hr + ' ч ' + m + ' мин';
}

function plural(n, one, few, many) {
  const a = Math.abs(n) % 10;
  const b = Math.abs(n) % 100;
  let w = many;
  if (a === 1 && b !== 11) w = one;
  else if (a >= 2 && a <= 4 && (b < 10 || b >= 20)) w = few;
  return n + ' ' + w;
}

// A whole number typed into a field, or def when it does not start with one. Leading and trailing
// spaces are allowed and anything after the digits is ignored ("64 МБ" is 64), as parseInt does;
// a typed 0 stays 0 rather than falling back to def.
function intOr(value, def = 0) {
  const n = parseInt(String(value).trim(), 10);
  return isNaN(n) ? def : n;
}

function genPass(length = 16) {
  const abc = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const buf = new Uint32Array(length);
  crypto.getRandomValues(buf);
  let out = '';
  for (const v of buf) out += abc[v % abc.length];
  return out;
}

function tag(text, kind) {
  return '<span class="tag' + (kind ? ' ' + kind : '') + '">' + h(text) + '</span>';
}

// ---------- API client ----------

async function api(name, data, options = {}) {
  const ctl = new AbortController();
  let timedOut = false;
  let timer = null;
  if (options.timeout) timer = setTimeout(() => { timedOut = true; ctl.abort(); }, options.timeout);
  let res;
  try {
    res = await fetch('/api/' + name, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Zenivolta': '1' },
      body: JSON.stringify(data || {}),
      credentials: 'same-origin',
      signal: ctl.signal,
    });
  } catch (e) {
    throw new Error(timedOut ? 'Сервер не ответил вовремя' : 'Нет связи с сервером');
  } finally {
    if (timer) clearTimeout(timer);
  }
  if (res.status === 401) {
    showLogin();
    throw new Error('Требуется вход');
  }
  let body;
  try {
    body = await res.json();
  } catch (e) {
    throw new Error('Ошибка ответа сервера (' + res.status + ')');
  }
  if (body && body.error) throw new Error(body.error);
  return body ? body.data : undefined;
}

// ---------- widgets ----------

function el(html) {
  const t = document.createElement('template');
  t.innerHTML = html.trim();
  return t.content.firstElementChild;
}

function toast(msg, kind) {
  let stack = document.getElementById('toasts');
  if (!stack) {
    stack = el('<div id="toasts" class="toasts"></div>');
    document.body.appendChild(stack);
  }
  const t = el('<div class="toast ' + h(kind || 'ok') + '">' + h(msg) + '</div>');
  stack.appendChild(t);
  setTimeout(() => t.remove(), kind === 'err' ? 9000 : 4000);
}

function fail(e) {
  toast(e && e.message ? e.message : String(e), 'err');
}

function spinner() { return '<span class="spin"></span>'; }

function modal(html, wide) {
  const back = el('<div class="backdrop"><div class="modal' + (wide ? ' wide' : '') + '"></div></div>');
  back.firstElementChild.innerHTML = html;
  document.body.appendChild(back);
  let closed = false;
  const listeners = [];
  const close = () => {
    if (closed) return;
    closed = true;
    back.remove();
    listeners.forEach((fn) => fn());
  };
  back._close = close;
  back.addEventListener('mousedown', (e) => { if (e.target === back) close(); });
  back.addEventListener('click', (e) => { if (e.target.closest('[data-close]')) close(); });
  return { el: back.firstElementChild, close, onClose: (fn) => listeners.push(fn), isOpen: () => !closed };
}

function confirmBox(title, text, opts = {}) {
  const label = opts.confirm || 'Удалить';
  const danger = opts.danger !== false;
  return new Promise((resolve) => {
    const m = modal('<h3>' + h(title) + '</h3>' + (text ? '<p class="muted">' + h(text) + '</p>' : '') +
      (opts.extra || '') +
      '<div class="btns"><button class="btn" data-close>Отмена</button>' +
      '<button class="btn ' + (danger ? 'danger' : 'primary') + '" data-ok>' + h(label) + '</button></div>');
    let result = null;
    m.onClose(() => resolve(result));
    m.el.querySelector('[data-ok]').addEventListener('click', () => {
      result = {};
      m.el.querySelectorAll('input[name]').forEach((i) => {
        result[i.name] = i.type === 'checkbox' ? i.checked : i.value;
      });
      m.close();
    });
    m.el.querySelector('[data-ok]').focus();
  });
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    const ta = el('<textarea class="offscreen"></textarea>');
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    try { document.execCommand('copy'); } catch (e2) { /* nothing more to try */ }
    ta.remove();
  }
  toast('Скопировано');
}

function showSecrets(title, pairs, note) {
  const rows = pairs.filter(([, v]) => v !== '' && v !== null && v !== undefined);
  const m = modal('<h3>' + h(title) + '</h3><div class="secrets">' +
    rows.map(([k, v], i) => '<div class="secret"><span class="muted">' + h(k) + '</span><code>' + h(v) +
      '</code><button class="btn sm" data-copy="' + i + '" title="Копировать">' + icon('copy') + '</button></div>').join('') +
    '</div>' + (note ? '<p class="hint">' + h(note) + '</p>' : '') +
    '<div class="btns"><button class="btn primary" data-close>Готово</button></div>');
  m.el.querySelectorAll('[data-copy]').forEach((b) => {
    b.addEventListener('click', () => copyText(String(rows[Number(b.dataset.copy)][1])));
  });
  return m;
}

function showOutput(title, text) {
  return modal('<h3>' + h(title) + '</h3><pre class="out">' + h(text || '(пусто)') + '</pre>' +
    '<div class="btns"><button class="btn" data-close>Закрыть</button></div>', true);
}

function closeOverlays() {
  document.querySelectorAll('.backdrop').forEach((b) => (b._close ? b._close() : b.remove()));
  document.querySelectorAll('.drawer-wrap').forEach((d) => (d._close ? d._close() : d.remove()));
}

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  const modals = document.querySelectorAll('.backdrop');
  if (modals.length) {
    const top = modals[modals.length - 1];
    top._close ? top._close() : top.remove();
    return;
  }
  const drawers = document.querySelectorAll('.drawer-wrap');
  if (drawers.length) {
    const top = drawers[drawers.length - 1];
    top._close ? top._close() : top.remove();
  }
});

// openForm({title, fields, submit, ok, wide, onChange})
//   fields: [{name, label, type, value, options, show, hint, hintHTML, placeholder, required, readonly,
//   gen, genLength, rerender, rows}]; submit(values) may return false to keep the drawer open.
function openForm({ title, fields, submit, ok = 'Сохранить', wide = false, onChange = null }) {
  const values = {};
  for (const f of fields) {
    if (!f.name) continue;
    values[f.name] = f.value !== undefined ? f.value : (f.type === 'checkbox' ? false : '');
  }
  const wrap = el('<div class="drawer-wrap"><div class="drawer' + (wide ? ' wide' : '') + '">' +
    '<div class="drawer-head"><h3>' + h(title) + '</h3><button class="btn icon" data-x title="Закрыть">' + icon('close') + '</button></div>' +
    '<form class="form" novalidate></form>' +
    '<div class="drawer-foot"><button class="btn primary" data-ok>' + h(ok) + '</button><button class="btn" data-x>Отмена</button></div>' +
    '</div></div>');
  const form = wrap.querySelector('form');
  const close = () => wrap.remove();
  wrap._close = close;
  wrap.addEventListener('mousedown', (e) => { if (e.target === wrap) close(); });
  wrap.querySelectorAll('[data-x]').forEach((b) => b.addEventListener('click', (e) => { e.preventDefault(); close(); }));

  const visible = (f) => !f.show || f.show(values);
  const opts = (f) => {
    const o = typeof f.options === 'function' ? f.options(values) : (f.options || []);
    return o.map((x) => (Array.isArray(x) ? x : [x, x]));
  };
  const fieldHTML = (f, i) => {
    if (!visible(f)) return '';
    const req = f.required ? ' *' : '';
    const hint = f.hint ? '<div class="hint">' + (f.hintHTML ? f.hint : h(f.hint)) + '</div>' : '';
    const v = values[f.name];
    const ro = f.readonly ? ' readonly' : '';
    switch (f.type) {
      case 'section':
        return '<div class="fsec">' + h(f.label) + '</div>';
      case 'html':
        return '<div class="fhtml">' + (typeof f.html === 'function' ? f.html(values) : f.html) + '</div>';
      case 'checkbox':
        return '<label class="fcheck"><input type="checkbox" data-i="' + i + '"' + (v ? ' checked' : '') +
          (f.readonly ? ' disabled' : '') + '> <span>' + h(f.label) + '</span></label>' + hint;
      case 'select':
        return '<label class="field"><span>' + h(f.label) + req + '</span><select data-i="' + i + '"' +
          (f.readonly ? ' disabled' : '') + '>' +
          opts(f).map(([ov, ot]) => '<option value="' + h(ov) + '"' + (String(ov) === String(v) ? ' selected' : '') + '>' + h(ot) + '</option>').join('') +
          '</select>' + hint + '</label>';
      case 'seg':
        return '<div class="field"><span>' + h(f.label) + req + '</span><div class="seg" data-i="' + i + '">' +
          opts(f).map(([ov, ot]) => '<button type="button" data-v="' + h(ov) + '" class="' + (String(ov) === String(v) ? 'on' : '') + '">' + h(ot) + '</button>').join('') +
          '</div>' + hint + '</div>';
      case 'textarea':
        return '<label class="field"><span>' + h(f.label) + req + '</span><textarea data-i="' + i + '" rows="' + (f.rows || 6) + '"' + ro +
          (f.placeholder ? ' placeholder="' + h(f.placeholder) + '"' : '') + ' spellcheck="false">' + h(v) + '</textarea>' + hint + '</label>';
      default: {
        const type = f.type === 'password' || !f.type ? 'text' : f.type;
        return '<label class="field"><span>' + h(f.label) + req + '</span><div class="inrow"><input type="' + h(type) + '" data-i="' + i + '" value="' + h(v) + '"' + ro +
          (f.placeholder ? ' placeholder="' + h(f.placeholder) + '"' : '') + ' autocomplete="off">' +
          (f.gen ? '<button type="button" class="btn icon" data-gen="' + i + '" title="Сгенерировать">' + icon('key') + '</button>' : '') +
          '</div>' + hint + '</label>';
      }
    }
  };
  const draw = (focusIdx, caret) => {
    form.innerHTML = fields.map(fieldHTML).join('');
    if (focusIdx !== undefined) {
      const inp = form.querySelector('[data-i="' + focusIdx + '"]');
      if (inp) {
        inp.focus();
        if (caret !== undefined && inp.setSelectionRange) try { inp.setSelectionRange(caret, caret); } catch (e) { /* not a text input */ }
      }
    }
  };
  const changed = (f, redraw, focusIdx, caret) => {
    if (onChange) onChange(values, f.name);
    if (redraw) draw(focusIdx, caret);
  };
  form.addEventListener('input', (e) => {
    const i = e.target.dataset.i;
    if (i === undefined) return;
    const f = fields[Number(i)];
    if (e.target.type === 'checkbox') return;
    values[f.name] = e.target.value;
    if (e.target.tagName === 'SELECT') return;
    changed(f, !!f.rerender, i, e.target.selectionStart);
  });
  form.addEventListener('change', (e) => {
    const i = e.target.dataset.i;
    if (i === undefined) return;
    const f = fields[Number(i)];
    if (e.target.type === 'checkbox') { values[f.name] = e.target.checked; changed(f, true); }
    else if (e.target.tagName === 'SELECT') { values[f.name] = e.target.value; changed(f, true); }
  });
  form.addEventListener('click', (e) => {
    const segBtn = e.target.closest('.seg button');
    if (segBtn) {
      e.preventDefault();
      const f = fields[Number(segBtn.parentElement.dataset.i)];
      if (f.readonly) return;
      values[f.name] = segBtn.dataset.v;
      changed(f, true);
      return;
    }
    const gen = e.target.closest('[data-gen]');
    if (gen) {
      e.preventDefault();
      const f = fields[Number(gen.dataset.gen)];
      values[f.name] = genPass(f.genLength || 16);
      changed(f, true);
    }
  });
  form.addEventListener('submit', (e) => { e.preventDefault(); okBtn.click(); });
  const okBtn = wrap.querySelector('[data-ok]');
  okBtn.addEventListener('click', async (e) => {
    e.preventDefault();
    for (const f of fields) {
      if (!f.name || !f.required || !visible(f)) continue;
      if (String(values[f.name] === undefined || values[f.name] === null ? '' : values[f.name]).trim() === '') {
        toast('Заполните поле «' + f.label + '»', 'err');
        return;
      }
    }
    okBtn.disabled = true;
    const label = okBtn.innerHTML;
    okBtn.innerHTML = spinner() + ' ' + label;
    try {
      const r = await submit(Object.assign({}, values));
      if (r !== false) close();
    } catch (err) {
      fail(err);
    } finally {
      okBtn.disabled = false;
      okBtn.innerHTML = label;
    }
  });
  draw();
  document.body.appendChild(wrap);
  const first = form.querySelector('input:not([readonly]):not([type=checkbox]), textarea:not([readonly])');
  if (first) first.focus();
  return { el: wrap, close, values, redraw: () => draw() };
}

// inlineForm(box, {fields, submit, inline, buttons, after})
//   A settings form that stays on the page (a card) instead of opening a drawer.
//   fields: [{name, label, type, value, options, show, hint, autocomplete, group}]; type is text
//   (the default), password, checkbox, select, seg (a switch, no label) or html (fixed markup
//   between fields). Consecutive fields with the same group are wrapped in one element of that
//   class. submit(values) saves, then "Сохранено" is shown; buttons [{label, show, fn(values)}]
//   stand beside "Сохранить". inline lays the fields and buttons out in one row. after is
//   markup below the form. What was typed survives a redraw: switching a seg can show other
//   fields, and the hidden ones keep their values for the next submit.
function inlineForm(box, { fields, submit, inline = false, buttons = [], after = '' }) {
  const values = {};
  for (const f of fields) {
    if (!f.name) continue;
    values[f.name] = f.value !== undefined ? f.value : (f.type === 'checkbox' ? false : '');
  }
  const visible = (x) => !x.show || x.show(values);
  const opts = (f) => (f.options || []).map((x) => (Array.isArray(x) ? x : [x, x]));
  const fieldHTML = (f) => {
    const v = values[f.name];
    const name = ' name="' + h(f.name) + '"';
    switch (f.type) {
      case 'html':
        return f.html;
      case 'checkbox':
        return '<label class="fcheck"><input type="checkbox"' + name + (v ? ' checked' : '') + '> <span>' + h(f.label) + '</span></label>';
      case 'select':
        return '<label class="field"><span>' + h(f.label) + '</span><select' + name + '>' +
          opts(f).map(([ov, ot]) => '<option value="' + h(ov) + '"' + (String(ov) === String(v) ? ' selected' : '') + '>' + h(ot) + '</option>').join('') +
          '</select></label>';
      case 'seg':
        return '<div class="seg" data-seg="' + h(f.name) + '">' +
          opts(f).map(([ov, ot]) => '<button type="button" data-v="' + h(ov) + '" class="' + (String(ov) === String(v) ? 'on' : '') + '">' + h(ot) + '</button>').join('') +
          '</div>';
      default:
        return '<label class="field"><span>' + h(f.label) + '</span><input' + (f.type === 'password' ? ' type="password"' : '') + name +
          ' value="' + h(v) + '"' + (f.autocomplete ? ' autocomplete="' + h(f.autocomplete) + '"' : '') + '>' +
          (f.hint ? '<div class="hint">' + h(f.hint) + '</div>' : '') + '</label>';
    }
  };
  box.innerHTML = '<form class="form' + (inline ? ' inline-form' : '') + '" novalidate></form>' + after;
  const form = box.querySelector('form');
  const draw = () => {
    let html = '';
    let group = '';
    for (const f of fields.filter(visible)) {
      const g = f.group || '';
      if (g !== group) {
        if (group) html += '</div>';
        if (g) html += '<div class="' + h(g) + '">';
        group = g;
      }
      html += fieldHTML(f);
    }
    if (group) html += '</div>';
    const btns = '<button class="btn primary">Сохранить</button>' +
      buttons.map((b, i) => (visible(b) ? '<button class="btn" type="button" data-b="' + i + '">' + h(b.label) + '</button>' : '')).join('');
    form.innerHTML = html + (inline ? btns : '<div class="row-acts">' + btns + '</div>');
  };
  // Only the fields on screen are read; a hidden one keeps what it had.
  const read = () => {
    for (const f of fields) {
      const inp = f.name ? form.elements.namedItem(f.name) : null;
      if (!inp || !inp.tagName) continue;
      values[f.name] = inp.type === 'checkbox' ? inp.checked : inp.value;
    }
    return Object.assign({}, values);
  };
  form.addEventListener('click', async (e) => {
    const seg = e.target.closest('[data-seg] button');
    if (seg) {
      e.preventDefault();
      read();
      values[seg.parentElement.dataset.seg] = seg.dataset.v;
      draw();
      return;
    }
    const b = e.target.closest('[data-b]');
    if (!b) return;
    e.preventDefault();
    try { await buttons[Number(b.dataset.b)].fn(read()); } catch (err) { fail(err); }
  });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      await submit(read());
      toast('Сохранено');
    } catch (err) { fail(err); }
  });
  draw();
  return { el: form, values: read };
}

// table(el, {cols, rows, actions, empty, onRow})
//   cols: [{t: header, f: row => markup, cls}]; actions: row => [{icon, label, title, danger, fn}]
//   empty: {icon, title, text, html}
function table(target, { cols, rows, actions, empty, onRow }) {
  if (!rows || !rows.length) {
    const e = empty || {};
    target.innerHTML = '<div class="empty">' + icon(e.icon || 'file') + '<div class="empty-title">' +
      h(e.title || 'Пока пусто') + '</div>' + (e.text ? '<div class="muted">' + h(e.text) + '</div>' : '') +
      (e.html || '') + '</div>';
    return;
  }
  const acts = rows.map((r) => (actions ? actions(r).filter(Boolean) : []));
  const hasActs = acts.some((a) => a.length);
  target.innerHTML = '<div class="tablewrap"><table class="tbl"><thead><tr>' +
    cols.map((c) => '<th' + (c.cls ? ' class="' + c.cls + '"' : '') + '>' + h(c.t) + '</th>').join('') +
    (hasActs ? '<th></th>' : '') + '</tr></thead><tbody>' +
    rows.map((r, i) => '<tr data-r="' + i + '"' + (onRow ? ' class="click"' : '') + '>' +
      cols.map((c) => '<td' + (c.cls ? ' class="' + c.cls + '"' : '') + '>' + c.f(r) + '</td>').join('') +
      (hasActs ? '<td class="acts">' + acts[i].map((a, j) =>
        '<button class="btn sm' + (a.danger ? ' danger-text' : '') + (a.label ? '' : ' icon') + '" data-a="' + j + '" title="' + h(a.title || a.label || '') + '">' +
        (a.icon ? icon(a.icon) : '') + (a.label ? '<span>' + h(a.label) + '</span>' : '') + '</button>').join('') + '</td>' : '') +
      '</tr>').join('') + '</tbody></table></div>';
  target.querySelectorAll('tbody tr').forEach((tr) => {
    const i = Number(tr.dataset.r);
    tr.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-a]');
      if (b) {
        e.stopPropagation();
        Promise.resolve().then(() => acts[i][Number(b.dataset.a)].fn(rows[i])).catch(fail);
        return;
      }
      if (!onRow || e.target.closest('a, button, input, select, textarea')) return;
      Promise.resolve().then(() => onRow(rows[i])).catch(fail);
    });
  });
}

// head(view, title, {sub, actions}): sub is plain text; actions [{label, icon, primary, fn | href}]
function head(view, title, { sub, actions } = {}) {
  const card = el('<div class="card head"><div><h1>' + h(title) + '</h1>' +
    '<div class="sub muted"' + (sub ? '' : ' hidden') + '>' + h(sub) + '</div></div><div class="head-acts"></div></div>');
  const box = card.querySelector('.head-acts');
  (actions || []).filter(Boolean).forEach((a) => {
    const b = a.href
      ? el('<a class="btn' + (a.primary ? ' primary' : '') + '" href="' + h(a.href) + '" target="_blank" rel="noopener">' + (a.icon ? icon(a.icon) : '') + '<span>' + h(a.label) + '</span></a>')
      : el('<button class="btn' + (a.primary ? ' primary' : '') + '">' + (a.icon ? icon(a.icon) : '') + '<span>' + h(a.label) + '</span></button>');
    if (!a.href) b.addEventListener('click', () => Promise.resolve().then(a.fn).catch(fail));
    box.appendChild(b);
  });
  view.appendChild(card);
  return card;
}

function panel(view, title, cls) {
  const card = el('<div class="card' + (cls ? ' ' + cls : '') + '">' + (title ? '<h2>' + h(title) + '</h2>' : '') +
    '<div class="card-body"><div class="loading">' + spinner() + '</div></div></div>');
  view.appendChild(card);
  return card.querySelector('.card-body');
}

function debounce(fn, ms) {
  let t = null;
  return (...a) => { clearTimeout(t); t = setTimeout(() => fn(...a), ms); };
}

// Of overlapping requests for the same view, only the newest may draw: a slow answer that arrives
// after a newer one was asked for must not overwrite it. Each call of the returned function
// starts a request and gives back a check that stays true until the next request starts.
//   const newest = latestOnly();
//   const my = newest(); const d = await api(...); if (!my()) return;
function latestOnly() {
  let seq = 0;
  return () => {
    const my = ++seq;
    return () => my === seq;
  };
}
