// Runs the real engine and Debian's Chromium for the page tests.
//
// The engine is started on 127.0.0.1:8080 with a throw-away home folder, so its ignore list and
// default recovery folder never touch the real user's. It is stopped when the tests end, also when
// they fail or the process is interrupted; its process id is written to RAVLEN_ENGINE_PIDFILE when
// that is set, so the calling script can clean up after a crash of this process too.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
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
// The engine's access token: fixed for the engine through RAVLEN_TOKEN, sent with every request
// of the harness, and set as the page's cookie by the link that the page is opened through.
export const TOKEN = process.env.RAVLEN_TOKEN || crypto.randomBytes(16).toString('hex');
export const PAGE_LINK = `${ORIGIN}/?token=${TOKEN}`;

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `ravlen-${prefix}-`));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The harness talks to the engine over connections it closes itself before the engine ends, so
// no connection of the engine's port is left waiting in TIME_WAIT (the engine binds without
// address reuse, and such a leftover would keep the next engine from binding for a minute).
const agent = new http.Agent({ keepAlive: true });

function request(method, p, body, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const headers = { Authorization: `Bearer ${TOKEN}` };
    if (data !== undefined) Object.assign(headers, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) });
    const req = http.request(`${ORIGIN}${p}`, {
      method,
      agent,
      timeout: timeoutMs,
      headers,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end(data);
  });
}

export async function ping(timeoutMs = 1000) {
  try {
    return (await request('GET', '/api/admin-status', undefined, timeoutMs)).status === 200;
  } catch {
    return false;
  }
}

// Whether anything answers HTTP on the port (an engine of another token answers 401).
async function portServed(timeoutMs = 1000) {
  try {
    await request('GET', '/api/admin-status', undefined, timeoutMs);
    return true;
  } catch {
    return false;
  }
}

export async function apiGet(p) {
  return JSON.parse((await request('GET', p, undefined, 120000)).text);
}

export async function apiPost(p, body = {}) {
  return JSON.parse((await request('POST', p, body, 120000)).text);
}

export class Engine {
  constructor() {
    this.proc = null;
    this.home = tempDir('home');
    this.log = '';
    this.onExit = () => this.kill();
  }

  async start() {
    try {
      return await this.startOnce();
    } catch (err) {
      this.kill();
      fs.rmSync(this.home, { recursive: true, force: true });
      throw err;
    }
  }

  async startOnce() {
    if (!fs.existsSync(ENGINE)) throw new Error(`${ENGINE} is missing: build it first (./scripts/build.sh release)`);
    if (await portServed()) throw new Error('Port 8080 is served by another engine; refusing to test against it.');
    fs.mkdirSync(path.join(this.home, 'Desktop'), { recursive: true });
    // An engine that finds the port still taken (by connections of an engine that just ended)
    // attaches and exits; try again until the port is free.
    const deadline = Date.now() + 90000;
    for (;;) {
      if (await this.spawnOnce()) return this;
      if (!this.log.includes('already serves port') || Date.now() > deadline || await portServed()) {
        throw new Error(`The engine did not answer on ${ORIGIN}. Its output:\n${this.log}`);
      }
      await sleep(2000);
    }
  }

  async spawnOnce() {
    this.log = '';
    this.proc = spawn(ENGINE, [], {
      cwd: REPO,
      env: { ...process.env, HOME: this.home, RAVLEN_TOKEN: TOKEN },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const pidFile = process.env.RAVLEN_ENGINE_PIDFILE;
    if (pidFile) fs.writeFileSync(pidFile, String(this.proc.pid));
    process.removeListener('exit', this.onExit);
    process.on('exit', this.onExit);
    if (!this.signalsHooked) {
      this.signalsHooked = true;
      for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => { this.kill(); process.exit(130); });
    }
    this.proc.stdout.on('data', (d) => { this.log += d; });
    this.proc.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((r) => this.proc.once('exit', r));
    for (let i = 0; i < 150; i += 1) {
      if (await ping()) return true;
      if (this.proc.exitCode !== null) return false;
      await sleep(100);
    }
    this.kill();
    return false;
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
      agent.destroy();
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

// Collects what the page reports as broken, every answer 404, and every request that leaves the
// engine (the page loads nothing from anywhere else), so a test can assert there was nothing.
export function watchErrors(page) {
  const errors = [];
  page.on('request', (req) => {
    const u = req.url();
    if (!u.startsWith(`${ORIGIN}/`) && !/^(data|blob|file):/.test(u)) errors.push(`request outside the engine: ${u}`);
  });
  page.on('response', (res) => {
    if (res.status() === 404) errors.push(`404: ${res.request().method()} ${res.url()}`);
  });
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
  const res = await request(method, route, method === 'POST' ? {} : undefined);
  return res.status === 404 && !res.text;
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
    await this.page.goto(PAGE_LINK);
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

const AXE = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), '../node_modules/axe-core/axe.min.js'), 'utf8');

// Accessibility problems of the page as it stands (WCAG 2 A and AA rules of axe-core), as
// "rule: element" lines; an empty list means none was found.
export async function accessibilityProblems(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE });
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
  }));
  return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')} ${n.failureSummary.split('\n').slice(1, 2).join('')}`));
}
