// Runs the real engine and Debian's Chromium for the page tests.
//
// The engine is started on 127.0.0.1:8080 with a throw-away home folder, so its ignore list and
// default recovery folder never touch the real user's. It is stopped when the tests end, also when
// they fail or the process is interrupted; its process id is written to RAVLEN_ENGINE_PIDFILE when
// that is set, so the calling script can clean up after a crash of this process too.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const ENGINE = process.env.RAVLEN_ENGINE || path.join(REPO, 'build/bin/ravlen_engine');
export const ORIGIN = 'http://127.0.0.1:8080';
export const ARTIFACTS = process.env.RAVLEN_ARTIFACTS || path.join(REPO, 'artifacts/browser');
const CHROMIUM = process.env.RAVLEN_CHROMIUM || '/usr/bin/chromium';

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `ravlen-${prefix}-`));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function ping(timeoutMs = 1000) {
  try {
    const res = await fetch(`${ORIGIN}/api/ping`, { signal: AbortSignal.timeout(timeoutMs) });
    return res.ok;
  } catch {
    return false;
  }
}

export async function apiGet(p) {
  const res = await fetch(`${ORIGIN}${p}`);
  return res.json();
}

export async function apiPost(p, body = {}) {
  const res = await fetch(`${ORIGIN}${p}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return res.json();
}

export class Engine {
  constructor() {
    this.proc = null;
    this.home = tempDir('home');
    this.log = '';
    this.onExit = () => this.kill();
  }

  async start() {
    if (!fs.existsSync(ENGINE)) throw new Error(`${ENGINE} is missing: build it first (./scripts/build.sh release)`);
    // Another engine (another test run) may still hold the port for a moment.
    for (let i = 0; i < 60 && await ping(); i += 1) await sleep(1000);
    if (await ping()) throw new Error('Port 8080 is held by another engine; refusing to test against it.');
    fs.mkdirSync(path.join(this.home, 'Desktop'), { recursive: true });
    this.proc = spawn(ENGINE, [], {
      cwd: REPO,
      env: { ...process.env, HOME: this.home },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const pidFile = process.env.RAVLEN_ENGINE_PIDFILE;
    if (pidFile) fs.writeFileSync(pidFile, String(this.proc.pid));
    process.on('exit', this.onExit);
    for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { this.kill(); process.exit(130); });
    this.proc.stdout.on('data', (d) => { this.log += d; });
    this.proc.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((r) => this.proc.once('exit', r));
    for (let i = 0; i < 150; i += 1) {
      if (await ping()) return this;
      if (this.proc.exitCode !== null) break;
      await sleep(100);
    }
    throw new Error(`The engine did not answer on ${ORIGIN}. Its output:\n${this.log}`);
  }

  kill() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      try { this.proc.kill('SIGKILL'); } catch { /* already gone */ }
    }
  }

  // Asks the engine to end, and makes sure it did.
  async stop() {
    if (!this.proc) return;
    if (this.proc.exitCode === null) {
      try { await apiPost('/api/shutdown'); } catch { /* it may be gone already */ }
      await Promise.race([this.exited, sleep(3000)]);
      this.kill();
      await this.exited;
    }
    process.removeListener('exit', this.onExit);
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1400, height: 900 },
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Collects what the page reports as broken, so a test can assert there was nothing.
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(`console: ${m.text()}`);
  });
  return errors;
}

let shotNo = 0;
export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  shotNo += 1;
  const vp = page.viewportSize();
  const file = path.join(ARTIFACTS, `${String(shotNo).padStart(2, '0')}-${name}-${vp.width}x${vp.height}.png`);
  await page.screenshot({ path: file });
  return file;
}

// An unknown API route answers 404 with an empty body; a known one answers JSON, even when it
// refuses the request.
export async function routeMissing(method, route) {
  const res = await fetch(`${ORIGIN}${route}`, { method, body: method === 'POST' ? '{}' : undefined });
  return res.status === 404 && !(await res.text());
}

// One engine, one browser and one page shared by the tests of a file. Tests of routes that this
// engine does not have yet are skipped with a reason.
export class AppSession {
  constructor(routes = []) {
    this.routes = routes;
    this.missing = '';
    this.dirs = [];
  }

  async open() {
    this.engine = await new Engine().start();
    this.browser = await launchBrowser();
    for (const [method, route] of this.routes) {
      if (await routeMissing(method, route)) {
        this.missing = `${method} ${route} is not in this engine yet`;
        break;
      }
    }
    this.page = await this.browser.context.newPage();
    this.errors = watchErrors(this.page);
    await this.page.goto(`${ORIGIN}/`);
    await this.page.locator('#app').waitFor({ state: 'visible' });
    return this;
  }

  async close() {
    await this.browser?.close();
    await this.engine?.stop();
    for (const dir of this.dirs) fs.rmSync(dir, { recursive: true, force: true });
  }

  tempDir(prefix) {
    const dir = tempDir(prefix);
    this.dirs.push(dir);
    return dir;
  }

  // A test that needs the routes given to the constructor.
  test(testFn, name, fn) {
    testFn(name, async (t) => {
      if (this.missing) {
        t.skip(this.missing);
        return;
      }
      await fn(t);
    });
  }
}
