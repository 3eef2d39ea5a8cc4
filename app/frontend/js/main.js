// Start-up: wait for the engine, keep it alive with heartbeats, show its rights, and start the
// two views.

import { api, EngineError } from './api.js';
import { $, renderMessage } from './format.js';
import { RecoveryView } from './recovery.js';
import { DriveTestView } from './drivetest.js';

const HEARTBEAT_MS = 30000;
const PING_RETRY_MS = 1000;

const engine = {
  up: false,
  listeners: [],
  onChange(fn) { this.listeners.push(fn); },
  set(up) {
    if (up === this.up) return;
    this.up = up;
    for (const fn of this.listeners) fn(up);
  },
};

function showEngineState(up) {
  const pill = $('#engine-state');
  pill.textContent = up ? 'Engine running' : 'Engine not answering';
  pill.className = `pill ${up ? 'pill-ok' : 'pill-bad'}`;
  const banner = $('#banner');
  if (up) {
    banner.hidden = true;
  } else {
    banner.textContent = 'Lost contact with the recovery engine. Retrying every few seconds… Your results stay on screen.';
    banner.hidden = false;
  }
}

async function waitForEngine() {
  const started = Date.now();
  for (let attempt = 1; ; attempt += 1) {
    try {
      // The administrator status is part of the engine's core, so it answers as soon as the
      // engine listens; the page needs it anyway.
      const r = await api.get('/api/admin-status', undefined, { timeoutMs: 3000 });
      if (r.status === 'success') return r;
    } catch (err) {
      if (!(err instanceof EngineError)) throw err;
    }
    const waited = Math.round((Date.now() - started) / 1000);
    if (waited >= 5) {
      $('#boot-detail').textContent = waited < 30
        ? `Still starting (${waited} s)… The first start after installing can take a little longer.`
        : `The engine has not answered for ${waited} s. If this goes on, close the window and open the program again.`;
    }
    await new Promise((r) => setTimeout(r, PING_RETRY_MS));
  }
}

async function heartbeat() {
  try {
    await api.post('/api/heartbeat', {}, { timeoutMs: 10000 });
    engine.set(true);
  } catch {
    engine.set(false);
  }
}

// While the engine is away, look for it more often than the heartbeat period.
async function watchForReturn() {
  while (!engine.up) {
    await new Promise((r) => setTimeout(r, 3000));
    await heartbeat();
  }
}

async function showAdminStatus(answer) {
  const pill = $('#admin-state');
  const btn = $('#btn-elevate');
  try {
    const r = answer || await api.get('/api/admin-status');
    const elevated = r.is_elevated === true;
    pill.textContent = elevated ? 'Administrator' : 'Standard rights';
    pill.title = elevated
      ? 'The engine runs with administrator rights: raw drive access is available.'
      : 'The engine runs without administrator rights. Folder scans, disk images and the full drive test work; raw device access may need administrator rights.';
    pill.className = `pill ${elevated ? 'pill-admin' : 'pill-neutral'}`;
    pill.hidden = false;
    btn.hidden = false;
  } catch {
    pill.hidden = true;
  }
}

export async function askElevation() {
  const box = $('#elevate-msg');
  try {
    const r = await api.post('/api/relaunch-elevated');
    renderMessage(box.querySelector('.banner-text'), r.message || 'No answer text.');
  } catch (err) {
    renderMessage(box.querySelector('.banner-text'), err.message);
  }
  box.hidden = false;
}

function setupTabs() {
  const tabs = [...document.querySelectorAll('[role="tab"]')];
  const select = (tab, focus) => {
    for (const t of tabs) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      document.getElementById(t.getAttribute('aria-controls')).hidden = !on;
    }
    if (focus) tab.focus();
    window.dispatchEvent(new Event('resize'));
  };
  tabs.forEach((tab, i) => {
    tab.addEventListener('click', () => select(tab, false));
    tab.addEventListener('keydown', (e) => {
      const step = { ArrowRight: 1, ArrowLeft: -1 }[e.key];
      if (step) {
        e.preventDefault();
        select(tabs[(i + step + tabs.length) % tabs.length], true);
      } else if (e.key === 'Home' || e.key === 'End') {
        e.preventDefault();
        select(tabs[e.key === 'Home' ? 0 : tabs.length - 1], true);
      }
    });
  });
}

async function boot() {
  if (location.protocol === 'file:') return; // the inline script moves on to the served page
  setupTabs();
  $('#btn-elevate').addEventListener('click', askElevation);
  $('#elevate-msg [data-close]').addEventListener('click', () => { $('#elevate-msg').hidden = true; });

  const adminStatus = await waitForEngine();
  engine.set(true);
  showEngineState(true);
  engine.onChange((up) => {
    showEngineState(up);
    if (!up) watchForReturn();
  });
  engine.check = heartbeat;
  heartbeat();
  setInterval(heartbeat, HEARTBEAT_MS);

  $('#boot').hidden = true;
  $('#app').hidden = false;

  showAdminStatus(adminStatus);
  const recovery = new RecoveryView(engine);
  const drivetest = new DriveTestView(engine, { askElevation });
  window.ravlen = { recovery, drivetest };
  await Promise.all([recovery.start(), drivetest.start()]);
}

boot();
