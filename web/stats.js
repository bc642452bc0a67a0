'use strict';
// Monitoring: resource charts, traffic by site and disk usage.

// Small SVG drawings: a line chart over time and stacked day bars.

function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (v <= m * p) return m * p;
  return 10 * p;
}

function timeLabel(t, long) {
  const d = new Date(t * 1000);
  return long ? pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) : pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

// series: [{key, cls, label}]; opts: {max (fixed scale top), fmt (value -> text)}
function lineChart(points, series, opts) {
  if (!points || !points.length) return '<div class="chart-empty muted">Данные появятся через несколько минут</div>';
  const W = 600, H = 200, L = 56, R = 10, T = 10, B = 26;
  const t0 = points[0].t, t1 = points[points.length - 1].t;
  const span = Math.max(1, t1 - t0);
  let top = opts.max;
  if (!top) {
    let m = 0;
    for (const p of points) for (const s of series) m = Math.max(m, Number(p[s.key]) || 0);
    top = niceMax(m);
  }
  const x = (t) => L + ((t - t0) / span) * (W - L - R);
  const y = (v) => T + (1 - Math.min(1, Math.max(0, v / top))) * (H - T - B);
  let g = '';
  for (let i = 0; i <= 4; i++) {
    const v = (top * i) / 4;
    const yy = y(v).toFixed(1);
    g += '<line x1="' + L + '" x2="' + (W - R) + '" y1="' + yy + '" y2="' + yy + '" class="grid"/>' +
      '<text x="' + (L - 6) + '" y="' + yy + '" class="ax" text-anchor="end" dominant-baseline="middle">' + h(opts.fmt(v)) + '</text>';
  }
  const long = span > 2 * 86400;
  for (let i = 0; i <= 5; i++) {
    const t = t0 + (span * i) / 5;
    g += '<text x="' + x(t).toFixed(1) + '" y="' + (H - 6) + '" class="ax" text-anchor="' + (i === 0 ? 'start' : i === 5 ? 'end' : 'middle') + '">' + h(timeLabel(t, long)) + '</text>';
  }
  for (const s of series) {
    const d = points.map((p, i) => (i ? 'L' : 'M') + x(p.t).toFixed(1) + ' ' + y(Number(p[s.key]) || 0).toFixed(1)).join('');
    g += '<path d="' + d + '" class="line ' + s.cls + '"/>';
  }
  const legend = series.length > 1 ? '<div class="legend">' + series.map((s) => '<span><i class="' + s.cls + '"></i>' + h(s.label) + '</span>').join('') + '</div>' : '';
  return '<svg class="chart" viewBox="0 0 ' + W + ' ' + H + '" preserveAspectRatio="none">' + g + '</svg>' + legend;
}

function barTone(pct) { return pct > 90 ? 'err' : pct > 75 ? 'warn' : ''; }

function barHTML(used, total) {
  const pct = total > 0 ? (used / total) * 100 : 0;
  return '<div class="bar ' + barTone(pct) + '"><i style="width:' + Math.min(100, pct).toFixed(1) + '%"></i></div>';
}

page('resources', {
  title: 'Потребление ресурсов',
  async render(view) {
    head(view, 'Потребление ресурсов');
    let hours = Number(store.get('res.hours', 24));
    if (![1, 6, 24, 168].includes(hours)) hours = 24;
    const seg = el('<div class="card filters"><div class="seg">' + [[1, '1 час'], [6, '6 часов'], [24, '24 часа'], [168, '7 дней']]
      .map(([v, t]) => '<button data-h="' + v + '" class="' + (v === hours ? 'on' : '') + '">' + t + '</button>').join('') + '</div></div>');
    view.appendChild(seg);
    const tiles = el('<div class="tiles res-tiles"></div>');
    view.appendChild(tiles);
    const grid = el('<div class="charts"></div>');
    view.appendChild(grid);
    const card = (title) => { const c = el('<div class="card"><h2>' + h(title) + '</h2><div class="chart-box"></div></div>'); grid.appendChild(c); return c.querySelector('.chart-box'); };
    const cCPU = card('CPU, %');
    const cMem = card('Память, %');
    const cLoad = card('Нагрузка (load average)');
    const cNet = card('Сеть, байт/с');
    const newest = latestOnly();
    const load = async () => {
      const my = newest();
      const d = (await api('stats.resources', { hours })) || {};
      if (!view.isConnected || !my()) return;
      const pts = d.points || [];
      const now = d.now || {};
      const last = pts.length ? pts[pts.length - 1] : null;
      const memPct = now.mem_total > 0 ? (now.mem_used / now.mem_total) * 100 : 0;
      const diskPct = now.disk_total > 0 ? (now.disk_used / now.disk_total) * 100 : 0;
      const load3 = Array.isArray(now.load) ? now.load.map((v) => Number(v).toFixed(2)).join(' / ') : '—';
      tiles.innerHTML =
        '<div class="tile"><div class="tile-name">CPU</div><div class="tile-num">' + h(last ? Number(last.cpu).toFixed(1) + '%' : '—') + '</div>' + barHTML(last ? last.cpu : 0, 100) + '</div>' +
        '<div class="tile"><div class="tile-name">Память</div><div class="tile-num">' + h(Math.round(memPct) + '%') + '</div>' + barHTML(now.mem_used || 0, now.mem_total || 0) +
        '<div class="muted small">' + h(fmtBytes(now.mem_used) + ' / ' + fmtBytes(now.mem_total)) + '</div></div>' +
        '<div class="tile"><div class="tile-name">Диск /</div><div class="tile-num">' + h(Math.round(diskPct) + '%') + '</div>' + barHTML(now.disk_used || 0, now.disk_total || 0) +
        '<div class="muted small">' + h(fmtBytes(now.disk_used) + ' / ' + fmtBytes(now.disk_total)) + '</div></div>' +
        '<div class="tile"><div class="tile-name">Нагрузка</div><div class="tile-num">' + h(load3) + '</div><div class="muted small">За 1 / 5 / 15 минут</div></div>';
      const pctFmt = (v) => Math.round(v) + '%';
      cCPU.innerHTML = lineChart(pts, [{ key: 'cpu', cls: 's1', label: 'CPU' }], { max: 100, fmt: pctFmt });
      cMem.innerHTML = lineChart(pts, [{ key: 'mem', cls: 's2', label: 'Память' }], { max: 100, fmt: pctFmt });
      cLoad.innerHTML = lineChart(pts, [{ key: 'load', cls: 's3', label: 'Нагрузка' }], { fmt: (v) => v.toFixed(2) });
      cNet.innerHTML = lineChart(pts, [{ key: 'rx', cls: 's1', label: 'Входящий' }, { key: 'tx', cls: 's4', label: 'Исходящий' }], { fmt: (v) => fmtBytes(v) + '/с' });
    };
    seg.addEventListener('click', (e) => {
      const b = e.target.closest('[data-h]');
      if (!b) return;
      hours = Number(b.dataset.h);
      store.set('res.hours', hours);
      seg.querySelectorAll('[data-h]').forEach((x) => x.classList.toggle('on', x === b));
      load().catch(fail);
    });
    await load();
    every(60000, load, view);
  },
});

const TRAFFIC_COLORS = 8;

page('traffic', {
  title: 'Использование трафика',
  async render(view) {
    head(view, 'Использование трафика', { sub: 'Исходящий трафик сайтов по журналам nginx (обновляется раз в 10 минут)' });
    let days = 30;
    const seg = el('<div class="card filters"><div class="seg">' + [[7, '7 дней'], [30, '30 дней'], [90, '90 дней'], [365, 'год']]
      .map(([v, t]) => '<button data-d="' + v + '" class="' + (v === days ? 'on' : '') + '">' + t + '</button>').join('') + '</div></div>');
    view.appendChild(seg);
    const chartBox = panel(view, 'Трафик по дням');
    const tbl = panel(view, 'Сайты');
    const newest = latestOnly();
    const load = async () => {
      const my = newest();
      const d = (await api('stats.traffic', { days })) || {};
      if (!view.isConnected || !my()) return;
      const rows = d.days || [];
      const sites = d.sites || [];
      const color = {};
      sites.forEach((s, i) => { color[s.site] = 'c' + (i % TRAFFIC_COLORS); });
      const total = sites.reduce((a, s) => a + (Number(s.bytes) || 0), 0);
      chartBox.innerHTML = '<div class="traffic-total">Всего за период: <b>' + h(fmtBytes(total)) + '</b></div>' + stackedBars(rows, sites, color) +
        (sites.length ? '<div class="legend">' + sites.map((s) => '<span><i class="' + color[s.site] + '"></i>' + h(s.site) + '</span>').join('') + '</div>' : '');
      table(tbl, {
        cols: [
          { t: 'Сайт', f: (s) => '<i class="dot ' + color[s.site] + '"></i>' + h(s.site) },
          { t: 'Трафик за период', f: (s) => h(fmtBytes(s.bytes)) },
          { t: 'Доля', f: (s) => h(total > 0 ? ((s.bytes / total) * 100).toFixed(1) + '%' : '—') },
        ],
        rows: sites,
        empty: { icon: 'traffic', title: 'Данных о трафике пока нет' },
      });
    };
    seg.addEventListener('click', (e) => {
      const b = e.target.closest('[data-d]');
      if (!b) return;
      days = Number(b.dataset.d);
      seg.querySelectorAll('[data-d]').forEach((x) => x.classList.toggle('on', x === b));
      load().catch(fail);
    });
    await load();
  },
});

function stackedBars(rows, sites, color) {
  if (!rows.length) return '<div class="chart-empty muted">Данные появятся через несколько минут</div>';
  const W = 600, H = 220, L = 56, R = 10, T = 10, B = 26;
  const top = niceMax(Math.max(0, ...rows.map((r) => Number(r.total) || 0)));
  const bw = (W - L - R) / rows.length;
  const y = (v) => T + (1 - v / top) * (H - T - B);
  let g = '';
  for (let i = 0; i <= 4; i++) {
    const v = (top * i) / 4;
    const yy = y(v).toFixed(1);
    g += '<line x1="' + L + '" x2="' + (W - R) + '" y1="' + yy + '" y2="' + yy + '" class="grid"/>' +
      '<text x="' + (L - 6) + '" y="' + yy + '" class="ax" text-anchor="end" dominant-baseline="middle">' + h(fmtBytes(v)) + '</text>';
  }
  const labelEvery = Math.max(1, Math.ceil(rows.length / 8));
  rows.forEach((r, i) => {
    const x0 = L + i * bw + bw * 0.12;
    const w = Math.max(1, bw * 0.76);
    let acc = 0;
    for (const s of sites) {
      const v = Number((r.sites || {})[s.site]) || 0;
      if (!v) continue;
      const yTop = y(acc + v), yBot = y(acc);
      g += '<rect x="' + x0.toFixed(1) + '" y="' + yTop.toFixed(1) + '" width="' + w.toFixed(1) + '" height="' + Math.max(0.5, yBot - yTop).toFixed(1) + '" class="' + color[s.site] + '"><title>' +
        h(r.day + ' · ' + s.site + ': ' + fmtBytes(v)) + '</title></rect>';
      acc += v;
    }
    if (i % labelEvery === 0) {
      const p = String(r.day).split('-');
      g += '<text x="' + (x0 + w / 2).toFixed(1) + '" y="' + (H - 6) + '" class="ax" text-anchor="middle">' + h(p.length === 3 ? p[2] + '.' + p[1] : r.day) + '</text>';
    }
  });
  return '<svg class="chart" viewBox="0 0 ' + W + ' ' + H + '" preserveAspectRatio="none">' + g + '</svg>';
}

const DISK_KINDS = { user: 'пользователь', site: 'сайт', sys: 'система' };

page('disk', {
  title: 'Использование диска',
  async render(view) {
    head(view, 'Использование диска');
    const parts = panel(view, 'Разделы');
    const items = panel(view, 'Папки');
    const d = (await api('stats.disk')) || {};
    if (!view.isConnected) return;
    parts.innerHTML = (d.parts || []).map((p) => {
      const pct = p.total > 0 ? (p.used / p.total) * 100 : 0;
      return '<div class="part"><div class="part-head"><b>' + h(p.mount) + '</b> <span class="muted small">' + h(p.dev) + (p.fs ? ' · ' + h(p.fs) : '') +
        '</span><span class="part-num">' + h(fmtBytes(p.used) + ' / ' + fmtBytes(p.total) + ' · ' + Math.round(pct) + '%') + '</span></div>' + barHTML(p.used, p.total) + '</div>';
    }).join('') || '<div class="muted">Нет данных</div>';
    const rows = (d.items || []).slice().sort((a, b) => (Number(b.size) || 0) - (Number(a.size) || 0));
    const maxSize = rows.length ? Number(rows[0].size) || 0 : 0;
    table(items, {
      cols: [
        { t: 'Название', f: (r) => '<b>' + h(r.name) + '</b> ' + tag(DISK_KINDS[r.kind] || r.kind) },
        { t: 'Путь', f: (r) => '<code class="small">' + h(r.path) + '</code>' },
        { t: 'Размер', f: (r) => h(fmtBytes(r.size)) + barHTML(Number(r.size) || 0, maxSize) },
      ],
      rows,
      actions: () => [{ icon: 'folder', label: 'Открыть', fn: (r) => go('files', { path: r.path }) }],
      empty: { icon: 'disk', title: 'Нет данных' },
    });
  },
});
