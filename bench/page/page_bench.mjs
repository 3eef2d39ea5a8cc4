// How the page copes with large scans, measured in headless Chromium against the real engine.
//
//  1. A real scan: the engine walks a folder of 100,000 small files (quick mode) while the page
//     shows it live. Measured: events per second the stream delivered, frame times during the
//     stream, and the time from the arrival of "scan_complete" to a finished, scrollable list.
//  2. A scripted stream at 5,000 events per second: the page's request for the scan stream is
//     answered by a script that writes 100,000 "file_found" events by the clock (every 10 ms what
//     is due), plus progress events, in the engine's framing and with records shaped like the
//     engine's. Frame times are taken while it runs; the engine holds the same 100,000 records
//     (loaded as a session) so that the page's final consistency check agrees.
//  3. A page opened on a finished 100,000-record session: time from navigation to a scrollable
//     list, and the page's memory (JS heap after a forced garbage collection, DOM nodes, and the
//     renderer process's resident memory).
//
// Usage: bench/page_bench.sh [--files N] [--skip-real-scan]
// (prints the figures as JSON and writes them to artifacts/bench/page.json)

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Engine, launchBrowser, apiPost, ORIGIN, PAGE_LINK, REPO } from '../../tests/browser/lib/harness.js';

const argv = process.argv.slice(2);
const N = Number(argv[argv.indexOf('--files') + 1]) || 100000;
const RATE = 5000;

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const q = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  return {
    frames: v.length,
    median_ms: +q(0.5).toFixed(1),
    p95_ms: +q(0.95).toFixed(1),
    p99_ms: +q(0.99).toFixed(1),
    max_ms: +v[v.length - 1].toFixed(1),
    over_50ms: v.filter((x) => x > 50).length,
  };
}

function record(i) {
  return {
    filename: `IMG_${String(i).padStart(6, '0')}.jpg`,
    path: `/DCIM/${100 + Math.floor(i / 1000)}CANON/IMG_${String(i).padStart(6, '0')}.jpg`,
    real_path: `/media/card/DCIM/${100 + Math.floor(i / 1000)}CANON/IMG_${String(i).padStart(6, '0')}.jpg`,
    size: 1500000 + (i * 7919) % 3000000,
    is_dir: false,
    is_deleted: i % 3 === 0,
    health: i % 3 === 0 ? '100% Recoverable' : 'Intact File',
    category: 'Images',
    recovery_method: 'Directory Metadata + Trash Scan',
  };
}

// Injected before the page's own scripts: a frame recorder. The page marks the arrival of the
// bytes that hold "scan_complete" (performance mark "ravlen:scan_complete").
function instrument() {
  window.__bench = { frames: [], recording: false };
  let last = 0;
  const tick = (t) => {
    if (window.__bench.recording && last) window.__bench.frames.push([t, t - last]);
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// Frames drawn between two moments (the stream's start and the arrival of "scan_complete").
function framesBetween(frames, from, to) {
  return frames.filter(([t]) => t > from && t <= to).map(([, dt]) => dt);
}

// The scripted stream: the page reads the scan stream with fetch; this answers that one request
// with a body that the script fills by the clock, in the engine's framing.
function scriptedStream({ n, rate, template }) {
  const realFetch = window.fetch;
  window.__script = { start: null };
  window.fetch = (input, init) => {
    const target = typeof input === 'string' ? input : input.url;
    if (!target.endsWith('/api/scan-stream')) return realFetch(input, init);
    const enc = new TextEncoder();
    const body = new ReadableStream({
      start(controller) {
        controller.enqueue(enc.encode(': keepalive\n\n'));
        window.__script.start = () => {
          window.__bench.streamStart = performance.now();
          window.__bench.recording = true;
          let i = 0;
          const map = new Array(100).fill(0);
          const frame = (obj) => `data: ${JSON.stringify(obj)}\n\n`;
          // Delivers by the clock: each tick sends what the rate owes, so timer jitter does not
          // lower the rate.
          const timer = setInterval(() => {
            const due = Math.min(n, Math.floor(((performance.now() - window.__bench.streamStart) / 1000) * rate));
            const before = i;
            let text = '';
            for (; i < due; i += 1) {
              const f = { ...template };
              f.filename = `IMG_${String(i).padStart(6, '0')}.jpg`;
              f.path = `/DCIM/${100 + Math.floor(i / 1000)}CANON/${f.filename}`;
              f.real_path = `/media/card${f.path}`;
              f.size = 1500000 + (i * 7919) % 3000000;
              f.is_deleted = i % 3 === 0;
              f.health = f.is_deleted ? '100% Recoverable' : 'Intact File';
              text += frame({ type: 'file_found', file: f, total: i + 1 });
            }
            if (Math.floor(i / (rate / 4)) !== Math.floor(before / (rate / 4)) || i >= n) {
              const p = Math.min(99, (i / n) * 100);
              map[Math.floor(p)] = 1;
              text += frame({ type: 'progress', progress: +p.toFixed(1), current_path: `/media/card/DCIM/IMG_${i}.jpg`, found_count: i, scanned_files_count: i, total_estimate: n, sector_map: map });
            }
            if (i >= n) {
              clearInterval(timer);
              window.__bench.streamEnd = performance.now();
              text += frame({ type: 'scan_complete', total_found: n });
            }
            if (text) controller.enqueue(enc.encode(text));
          }, 10);
        };
      },
    });
    return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } }));
  };
}

const completeMark = () => performance.getEntriesByName('ravlen:scan_complete').at(-1)?.startTime ?? NaN;

// Resolves when the page shows the finished list and a jump to its end draws the last row.
function waitUsable(n) {
  return new Promise((resolve) => {
    const label = `${n.toLocaleString('en-US')} files`;
    const check = () => {
      const done = document.querySelector('#scan-phase').textContent === 'Finished'
        && document.querySelector('#results-count').textContent === label;
      if (!done) { requestAnimationFrame(check); return; }
      const list = document.querySelector('#list');
      list.scrollTop = list.scrollHeight;
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const view = window.ravlen.recovery.results.view;
        const lastId = String(view[view.length - 1]);
        const bottom = [...list.querySelectorAll('.row:not([hidden])')].some((r) => r.dataset.id === lastId);
        if (!bottom) { requestAnimationFrame(check); return; }
        list.scrollTop = 0;
        resolve(performance.now());
      }));
    };
    check();
  });
}

async function rendererRssMiB() {
  try {
    const out = execFileSync('ps', ['-eo', 'rss=,args='], { encoding: 'utf8' });
    const rss = out.split('\n').filter((l) => l.includes('--type=renderer') && !l.includes('--extension-process'))
      .map((l) => Number(l.trim().split(/\s+/)[0]));
    return rss.length ? +(Math.max(...rss) / 1024).toFixed(1) : null;
  } catch {
    return null;
  }
}

async function realScan(browser) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlen-bench-'));
  try {
    const per = 1000;
    for (let d = 0; d < N / per; d += 1) {
      const sub = path.join(folder, `${100 + d}CANON`);
      fs.mkdirSync(sub);
      for (let i = 0; i < per; i += 1) fs.writeFileSync(path.join(sub, `IMG_${String(d * per + i).padStart(6, '0')}.jpg`), '');
    }
    const page = await browser.context.newPage();
    await page.addInitScript(instrument);
    await page.goto(PAGE_LINK);
    await page.locator('#app').waitFor({ state: 'visible' });
    await page.locator('#custom-path').fill(folder);
    await page.locator('input[name="mode"][value="quick"]').check();
    const startAt = await page.evaluate(() => { window.__bench.recording = true; return performance.now(); });
    await page.locator('#btn-start-scan').click();
    const usableAt = await page.evaluate(waitUsable, N);
    const b = await page.evaluate(() => window.__bench);
    const complete = await page.evaluate(completeMark);
    await page.close();
    return {
      files: N,
      start_to_complete_s: +((complete - startAt) / 1000).toFixed(2),
      events_per_second: Math.round((N + 2) / ((complete - startAt) / 1000)),
      complete_to_usable_ms: +(usableAt - complete).toFixed(1),
      frame_time: stats(framesBetween(b.frames, startAt, complete)),
    };
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

async function scripted(browser) {
  await apiPost('/api/load-session', { files: [] });
  const page = await browser.context.newPage();
  await page.addInitScript(instrument);
  await page.addInitScript(scriptedStream, { n: N, rate: RATE, template: record(0) });
  await page.goto(PAGE_LINK);
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.waitForTimeout(500);
  const files = Array.from({ length: N }, (_, i) => record(i));
  await apiPost('/api/load-session', { files });
  await page.evaluate(() => window.__script.start());
  const usableAt = await page.evaluate(waitUsable, N);
  const b = await page.evaluate(() => window.__bench);
  const complete = await page.evaluate(completeMark);
  await page.close();
  return {
    events: N,
    target_rate: RATE,
    achieved_rate: Math.round(N / ((b.streamEnd - b.streamStart) / 1000)),
    complete_to_usable_ms: +(usableAt - complete).toFixed(1),
    frame_time: stats(framesBetween(b.frames, b.streamStart, complete)),
  };
}

async function openSession(browser) {
  const files = Array.from({ length: N }, (_, i) => record(i));
  await apiPost('/api/load-session', { files });
  const page = await browser.context.newPage();
  const cdp = await page.context().newCDPSession(page);
  await page.goto('about:blank');
  await cdp.send('Performance.enable');
  const t0 = Date.now();
  await page.goto(PAGE_LINK);
  await page.evaluate(waitUsable, N);
  const openMs = Date.now() - t0;
  await cdp.send('HeapProfiler.collectGarbage');
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const rss = await rendererRssMiB();
  // Re-sorting and filtering the whole list, as a click or a keystroke does it.
  const interaction = await page.evaluate(() => {
    const r = window.ravlen.recovery.results;
    const time = (fn) => { const t = performance.now(); fn(); return +(performance.now() - t).toFixed(1); };
    const out = {
      sort_by_name_ms: time(() => r.setSort('name')),
      sort_by_size_ms: time(() => r.setSort('size')),
      sort_by_health_ms: time(() => r.setSort('health')),
      search_ms: time(() => { r.filter.q = '09'; r.refresh(); }),
      select_all_shown_ms: time(() => r.selectAllShown()),
    };
    r.filter.q = '';
    r.setSort('found');
    r.clearSelection();
    return out;
  });

  await apiPost('/api/load-session', { files: [] });
  await page.reload();
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.waitForTimeout(500);
  await cdp.send('HeapProfiler.collectGarbage');
  const empty = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const emptyRss = await rendererRssMiB();
  await page.close();
  return {
    records: N,
    navigation_to_usable_ms: openMs,
    js_heap_mib: +(metrics.JSHeapUsedSize / 1048576).toFixed(1),
    js_heap_empty_list_mib: +(empty.JSHeapUsedSize / 1048576).toFixed(1),
    dom_nodes: metrics.Nodes,
    renderer_rss_mib: rss,
    renderer_rss_empty_list_mib: emptyRss,
    ...interaction,
  };
}

const engine = await new Engine().start();
const browser = await launchBrowser();
const results = {};
try {
  if (!argv.includes('--skip-real-scan')) results.real_folder_scan = await realScan(browser);
  results.scripted_stream = await scripted(browser);
  results.open_session = await openSession(browser);
} finally {
  await browser.close();
  await engine.stop();
}
const out = path.join(REPO, 'artifacts/bench');
fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(path.join(out, 'page.json'), `${JSON.stringify(results, null, 2)}\n`);
console.log(JSON.stringify(results, null, 2));
