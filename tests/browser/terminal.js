'use strict';
// The console's terminal page in Debian's Chromium against a real panel (not demo mode):
// a root shell that follows the window's size, ends on "exit", and leaves nothing running
// once the page is left. Prints one line per check; exits non-zero when a check fails. The
// checks build on each other, so the first failure ends the run.
//
// Environment:
//   ZV_URL            the panel's address (a self-signed certificate is accepted)
//   ZV_PASSWORD_FILE  the admin password
//   ZV_SESSION_PROCS  a sh command that prints the processes still alive, in the panel's own
//                     view, of the terminal session "$1" and of the process "$2" (empty when
//                     none is left); the browser need not share the panel's PID namespace

const fs = require('fs');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const BASE = process.env.ZV_URL;
const PASSWORD = fs.readFileSync(process.env.ZV_PASSWORD_FILE, 'utf8').trim();
const PROCS = process.env.ZV_SESSION_PROCS;

function assert(cond, msg) { if (!cond) throw new Error(msg); }

// What the terminal shows, one string per row (the DOM renderer draws one element per row).
async function screen(page) {
  return page.$$eval('#view .xterm-rows > div', (rows) => rows.map((r) => r.textContent));
}

// Waits until a row matches re; returns the match.
async function shown(page, re, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const rows = await screen(page);
    for (const r of rows) {
      const m = r.match(re);
      if (m) return m;
    }
    if (Date.now() > end) throw new Error(what + ': ' + re + ' not shown; screen: ' + JSON.stringify(rows.filter((r) => r.trim()).slice(-12)));
    await page.waitForTimeout(100);
  }
}

// Typed into the terminal as a user does: keys into xterm's focused input.
async function type(page, line) {
  await page.click('#view .xterm');
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

function alive(sid, pid) {
  return execFileSync('/bin/sh', ['-c', PROCS, 'procs', String(sid), String(pid)], { encoding: 'utf8' }).trim();
}

// The socket's close, awaited later: a timeout before that await must not go unhandled.
function closing(ws, timeout) {
  const p = ws.waitForEvent('close', { timeout });
  p.catch(() => {});
  return p;
}

async function openTerminal(page) {
  const opened = page.waitForEvent('websocket', { predicate: (w) => new URL(w.url()).pathname === '/api/shell', timeout: 15000 });
  await page.click('#sidebar .menu a.item[data-k="shell"]');
  const ws = await opened;
  await page.waitForSelector('#view .xterm-rows', { timeout: 15000 });
  return ws;
}

async function main() {
  assert(BASE && PROCS, 'ZV_URL and ZV_SESSION_PROCS must be set');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
  let failed = false;
  const check = async (name, fn) => {
    if (failed) return;
    try {
      await fn();
      console.log('ok   ' + name);
    } catch (e) {
      failed = true;
      console.log('FAIL ' + name + ': ' + (e && e.message ? e.message.split('\n')[0] : e));
    }
  };
  try {
    const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'ru-RU', ignoreHTTPSErrors: true });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));

    await check('login to the real panel (no demo banner)', async () => {
      await page.goto(BASE + '/');
      await page.waitForSelector('#login');
      await page.fill('#login input[name=password]', PASSWORD);
      await page.click('#login button');
      await page.waitForSelector('.shell', { timeout: 10000 });
      assert(await page.$('.demo-banner') === null, 'the panel runs in demo mode');
    });

    let ws = null;
    await check('terminal page opens the socket; id shows root', async () => {
      ws = await openTerminal(page);
      await type(page, 'id');
      await shown(page, /uid=0\(root\) gid=0\(root\)/, 'id');
    });

    await check('stty size follows a viewport resize', async () => {
      const size = async (tag) => {
        await type(page, 'echo ' + tag + '=$(stty size)=');
        const m = await shown(page, new RegExp(tag + '=(\\d+) (\\d+)='), 'stty size');
        return { rows: +m[1], cols: +m[2], drawn: (await screen(page)).length };
      };
      const a = await size('SZA');
      assert(a.rows === a.drawn, 'the shell has ' + a.rows + ' rows, the page draws ' + a.drawn);
      await page.setViewportSize({ width: 1200, height: 640 });
      await page.waitForFunction((n) => document.querySelectorAll('#view .xterm-rows > div').length !== n, a.drawn, { timeout: 10000 });
      const b = await size('SZB');
      console.log('     ' + a.rows + 'x' + a.cols + ' at 1440x900, ' + b.rows + 'x' + b.cols + ' at 1200x640');
      assert(b.rows === b.drawn, 'after the resize the shell has ' + b.rows + ' rows, the page draws ' + b.drawn);
      assert(b.rows < a.rows && b.cols < a.cols, 'size did not follow: ' + JSON.stringify([a, b]));
    });

    await check('leaving the page ends the shell and its background job', async () => {
      await type(page, 'sleep 600 & echo JOB=$! SID=$$');
      const m = await shown(page, /JOB=(\d+) SID=(\d+)/, 'background job');
      const job = m[1];
      const sid = m[2];
      // The probe sees them before leaving, so an empty answer after it means something.
      const before = alive(sid, job);
      assert(before.includes('bash') && before.includes('sleep 600'), 'probe does not see the shell and its job: ' + JSON.stringify(before));
      const closed = closing(ws, 10000);
      await page.click('#sidebar a.logo');
      await closed;
      assert(await page.$('.xterm') === null, 'terminal left behind');
      let left = before;
      for (const end = Date.now() + 10000; left && Date.now() < end;) {
        await page.waitForTimeout(100);
        left = alive(sid, job);
      }
      assert(!left, 'still running 10 s after leaving the page: ' + JSON.stringify(left));
    });

    await check('exit shows [сессия закрыта]', async () => {
      ws = await openTerminal(page);
      const closed = closing(ws, 15000);
      await type(page, 'exit');
      await closed;
      await shown(page, /\[сессия закрыта\]/, 'closing notice', 5000);
    });

    await check('no script errors on the page', async () => {
      assert(!errors.length, errors.join('; '));
    });
  } catch (e) {
    failed = true;
    console.log('FAIL terminal in Chromium: ' + (e && e.message ? e.message.split('\n')[0] : e));
  } finally {
    await browser.close().catch(() => {});
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.log('FAIL terminal in Chromium: ' + (e && e.message ? e.message.split('\n')[0] : e));
  process.exit(1);
});
