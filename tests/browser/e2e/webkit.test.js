// The page in WebKitGTK, the web view of the program's window: the checks of
// webkit/page_in_webkit.py run against the real engine under Xvfb.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Engine, tempDir, ARTIFACTS, REPO, TOKEN } from '../lib/harness.js';

const PYTHON = '/usr/bin/python3';
const SCRIPT = path.join(REPO, 'tests/browser/webkit/page_in_webkit.py');

function missingTools() {
  if (spawnSync('sh', ['-c', 'command -v Xvfb']).status !== 0) return 'Xvfb is not installed (scripts/install-deps.sh window)';
  const gi = spawnSync(PYTHON, ['-c', "import gi; gi.require_version('WebKit2', '4.1'); from gi.repository import WebKit2"]);
  if (gi.status !== 0) return 'WebKitGTK for Python is not installed (scripts/install-deps.sh window)';
  return '';
}

// Runs a command to its end in a process group of its own, then ends what it left running (the
// web view's helper processes); resolves with its exit code and output.
function run(cmd, args, opts) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { ...opts, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('exit', (code, signal) => {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* nothing left */ }
      resolve({ code: code ?? signal, out });
    });
  });
}

const missing = missingTools();
let engine;
let xvfb;
let display;
const work = tempDir('webkit');

before(async () => {
  if (missing) return;
  const displayFile = path.join(work, 'display');
  const fd = fs.openSync(displayFile, 'w');
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', fd] });
  fs.closeSync(fd);
  for (let i = 0; i < 100 && !display; i += 1) {
    await new Promise((r) => setTimeout(r, 100));
    const text = fs.readFileSync(displayFile, 'utf8').trim();
    if (text) display = `:${text}`;
  }
  engine = await new Engine().start();
});

after(async () => {
  await engine?.stop();
  xvfb?.kill();
  fs.rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test('the page scans, previews and tests a drive in WebKitGTK', { skip: missing || false }, async (t) => {
  assert.ok(display, 'Xvfb gave no display');
  const drive = path.join(work, 'drive');
  fs.mkdirSync(drive);
  const { code, out } = await run(PYTHON, [SCRIPT, ARTIFACTS, drive], {
    env: {
      ...process.env, DISPLAY: display, HOME: path.join(work, 'home'), RAVLEN_TOKEN: TOKEN,
      XDG_CACHE_HOME: path.join(work, 'cache'), XDG_DATA_HOME: path.join(work, 'data'),
    },
  });
  for (const line of out.split('\n')) if (/^\[|WebKitGTK/.test(line)) t.diagnostic(line);
  assert.equal(code, 0, out);
  assert.match(out, /all checks passed/);
});
