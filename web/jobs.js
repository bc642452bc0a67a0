'use strict';
// Background jobs: the job window and the "jobs" page.

const JOB_STATUS = { running: 'выполняется', done: 'завершено', error: 'ошибка' };

function watchJob(id) {
  const m = modal('<h3 data-title>Выполнение задачи</h3>' +
    '<div class="job-status" data-status>Подключение…</div>' +
    '<div class="muted" data-time></div>' +
    '<pre class="out joblog" data-log></pre>' +
    '<div class="job-result" data-result></div>' +
    '<p class="hint">После закрытия задача продолжится на сервере. Результат останется в разделе «Задачи».</p>' +
    '<div class="btns"><button class="btn" data-close-btn>Закрыть окно</button></div>', true);
  const q = (s) => m.el.querySelector(s);
  const closeBtn = q('[data-close-btn]');
  let finished = false;
  closeBtn.addEventListener('click', () => {
    m.close();
    if (finished) route();
  });

  const draw = (job) => {
    q('[data-title]').textContent = job.title || 'Выполнение задачи';
    q('[data-status]').textContent = job.stage || '';
    const started = parseDate(job.started);
    const end = job.status === 'running' ? new Date() : parseDate(job.updated);
    const secs = started && end ? Math.max(0, Math.floor((end - started) / 1000)) : 0;
    q('[data-time]').textContent = 'Прошло: ' + secs + ' с · ' + (JOB_STATUS[job.status] || job.status || '');
    const log = q('[data-log]');
    const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 50;
    log.textContent = job.log || 'Ожидание вывода службы…';
    if (atBottom) log.scrollTop = log.scrollHeight;
    const res = q('[data-result]');
    res.className = 'job-result';
    if (job.error) {
      res.classList.add('err');
      res.textContent = job.error;
    } else {
      res.textContent = (job.result && job.result.info) || '';
    }
    if (job.status !== 'running') {
      finished = true;
      const url = job.result && typeof job.result.url === 'string' ? job.result.url : '';
      if (url.startsWith('https://')) {
        const a = document.createElement('a');
        a.href = url;
        a.target = '_blank';
        a.rel = 'noopener';
        a.className = 'job-link';
        a.textContent = 'Открыть ' + url;
        res.appendChild(document.createTextNode(' '));
        res.appendChild(a);
      }
      closeBtn.textContent = 'Закрыть и обновить';
    }
  };

  const poll = async () => {
    if (!m.isOpen()) return;
    let job = null;
    try {
      job = await api('jobs.get', { id }, { timeout: 15000 });
    } catch (e) {
      if (!m.isOpen()) return;
      if (!App.me) { m.close(); return; }
      q('[data-status]').textContent = 'Не удалось получить статус: ' + e.message +
        '. Задача может продолжаться на сервере; повторяем запрос.';
      setTimeout(poll, 1500);
      return;
    }
    if (!m.isOpen()) return;
    draw(job);
    if (job.status === 'running') setTimeout(poll, 1500);
  };
  poll();
  return m;
}

const JOB_TAGS = { running: ['Выполняется', 'info'], done: ['Готово', 'ok'], error: ['Ошибка', 'err'] };

page('jobs', {
  title: 'Задачи',
  async render(view) {
    head(view, 'Задачи', { actions: [{ label: 'Обновить', icon: 'refresh', fn: () => load() }] });
    const body = panel(view, '');
    let busy = false;
    const load = async () => {
      if (busy) return;
      busy = true;
      try {
        const rows = await api('jobs.list', {}, { timeout: 15000 });
        if (!view.isConnected) return;
        table(body, {
          cols: [
            { t: 'Задача', f: (j) => h(j.title) },
            { t: 'Этап', f: (j) => h(j.stage) },
            { t: 'Состояние', f: (j) => { const t = JOB_TAGS[j.status] || [j.status, '']; return tag(t[0], t[1]); } },
            { t: 'Начало', f: (j) => h(fmtDate(j.started)) },
          ],
          rows: rows || [],
          actions: () => [{ icon: 'info', title: 'Журнал и результат', fn: (j) => watchJob(j.id) }],
          onRow: (j) => watchJob(j.id),
          empty: { icon: 'clock', title: 'Задач пока нет' },
        });
      } finally {
        busy = false;
      }
    };
    await load();
    every(2500, load, view);
  },
});
