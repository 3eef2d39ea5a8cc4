// The drive test view: the form, live progress from the drive-test stream with a speed chart,
// and the verdict card.

import { api, EventStream } from './api.js';
import {
  $, el, formatCount, formatGB, formatDuration, formatOffset, renderMessage, onNextFrame,
} from './format.js';

const CONFIRM_PHRASE = 'SZBKU KEEK HSJSU';
const MIB = 1048576;
const CHART_POINTS = 600;

const PHASE_TEXT = {
  writing: 'Writing test data',
  verifying: 'Reading back and comparing',
  testing: 'Checking checkpoints',
  bad_sector: 'Bad sector found, going on',
  fake_capacity: 'Wrap-around found',
};

function parseNumber(text) {
  const t = String(text || '').trim().replace(/[\s_']/g, '');
  if (!t) return NaN;
  // "1,5" as a decimal comma when there is no dot; "1,000,000" as grouping.
  const normal = /^\d{1,3}(,\d{3})+(\.\d+)?$/.test(t) ? t.replace(/,/g, '') : t.replace(',', '.');
  return /^\d*\.?\d+$/.test(normal) || /^\d+\.$/.test(normal) ? Number(normal) : NaN;
}

export class DriveTestView {
  constructor(engine, { askElevation }) {
    this.engine = engine;
    this.askElevation = askElevation;
    this.running = false;
    this.paused = false;
    this.suggested = null;     // { text, bytes } put into the claimed field by "Check drive"
    this.claimedEdits = 0;     // edits of the claimed field by the user, so no answer overwrites one
    this.samples = [];         // chart points: { t, write, read } in MiB/s
    this.last = null;          // previous progress record, for instantaneous speeds
    this.startedAt = 0;
    this.starting = false;     // a start request is on its way
    this.earlyResult = null;   // a result that arrived before the answer to the start request
    this.method = 'full';
    this.stream = new EventStream('/api/drivetest-stream', {
      onEvents: (events) => events.forEach((ev) => this.onEvent(ev)),
      onState: (up) => { if (up) this.syncStatus(); else engine.check?.(); },
    });
  }

  async start() {
    this.bind();
    this.drawChart();
    this.stream.open();
    await this.syncStatus();
  }

  bind() {
    // The raw capacity probe works on Linux block devices only.
    $('#dt-probe-mode').hidden = !/Linux/.test(navigator.userAgent) || /Android/.test(navigator.userAgent);
    $('#dt-check').addEventListener('click', () => this.checkDrive());
    $('#dt-folder').addEventListener('keydown', (e) => { if (e.key === 'Enter') this.checkDrive(); });
    // The capacity is filled in from the drive as soon as a folder is entered (unless the user
    // typed one); the raw test's erase preview follows the folder too.
    $('#dt-folder').addEventListener('change', () => { if ($('#dt-folder').value.trim()) this.checkDrive(); });
    for (const r of document.querySelectorAll('input[name="dt-method"]')) {
      r.addEventListener('change', () => this.onMethodChange());
    }
    $('#dt-confirm').addEventListener('input', () => this.updateButtons());
    $('#dt-claimed').addEventListener('input', () => {
      this.suggested = null;
      this.claimedEdits += 1;
    });
    $('#dt-unit').addEventListener('change', () => this.convertClaimedUnit());
    $('#dt-start').addEventListener('click', () => this.startTest());
    $('#dt-pause').addEventListener('click', () => this.togglePause());
    $('#dt-stop').addEventListener('click', () => this.stopTest());
    window.addEventListener('resize', () => this.drawChart());
    setInterval(() => this.tick(), 1000);
  }

  methodChosen() {
    return document.querySelector('input[name="dt-method"]:checked')?.value || 'full';
  }

  onMethodChange() {
    const method = this.methodChosen();
    const raw = method === 'quick_raw' || method === 'probe_raw';
    const probe = method === 'probe_raw';
    $('#dt-danger').hidden = !raw;
    $('#dt-cap-field').hidden = raw;
    $('#dt-raw-preview').hidden = probe;
    $('#dt-danger-title').textContent = probe
      ? '⚠️ This writes to the device itself'
      : '⚠️ This erases everything on the drive';
    $('#dt-danger-text').textContent = probe
      ? 'Every block the probe overwrites is first saved to a file on this computer, and put back and checked at the end (or at the next start, should the computer or the drive go away meanwhile). A failing drive may still refuse the restore: copy off anything you need first.'
      : 'Nothing is restored afterwards.';
    $('#dt-start').classList.toggle('btn-danger', raw);
    $('#dt-start').classList.toggle('btn-primary', !raw);
    $('#dt-start').textContent = probe ? 'Probe device' : raw ? 'Erase drive and test' : 'Start test';
    if (method === 'quick_raw') this.loadRawPreview();
    this.updateButtons();
  }

  // ---- form ----

  async checkDrive() {
    const folder = $('#dt-folder').value.trim();
    const out = $('#dt-volume');
    if (!folder) {
      out.className = 'form-msg small msg-error';
      out.textContent = 'Type a folder on the drive first.';
      return;
    }
    out.className = 'form-msg small';
    out.textContent = 'Asking the drive…';
    // The answer fills the claimed field only when the user has not typed into it meanwhile, and
    // in the unit chosen there, so a value typed in bytes is never read as gigabytes.
    const claimed = $('#dt-claimed');
    const before = claimed.value;
    const edits = this.claimedEdits;
    try {
      const r = await api.get('/api/drivetest-suggest-capacity', { target_dir: folder }, { timeoutMs: 15000 });
      if (r.status !== 'success') {
        out.className = 'form-msg small msg-error';
        out.textContent = `Cannot read that drive: ${r.message}`;
        return;
      }
      out.className = 'form-msg small msg-ok';
      out.textContent = `The drive reports ${formatGB(r.total_bytes)} in total, ${formatGB(r.free_bytes)} free. The full test can use the free space (less 64 MiB).`;
      const untouched = edits === this.claimedEdits && claimed.value === before;
      if (untouched && (!before.trim() || (this.suggested && before === this.suggested.text))) {
        const bytes = Number(r.total_bytes);
        const text = $('#dt-unit').value === 'bytes' ? String(bytes) : (bytes / 1e9).toFixed(2);
        claimed.value = text;
        this.suggested = { text, bytes };
      }
    } catch (err) {
      out.className = 'form-msg small msg-error';
      out.textContent = err.message;
    }
    if (this.methodChosen() === 'quick_raw') this.loadRawPreview();
  }

  async loadRawPreview() {
    const box = $('#dt-raw-preview');
    const folder = $('#dt-folder').value.trim();
    if (!folder) {
      box.textContent = 'Type the drive above to see what would be erased.';
      return;
    }
    box.textContent = 'Looking at the drive…';
    try {
      const r = await api.get('/api/drivetest/raw-preview', { target_dir: folder }, { timeoutMs: 15000 });
      if (r.status !== 'success') {
        box.textContent = `Cannot read that drive: ${r.message}`;
        return;
      }
      const items = r.top_level_items === null || r.top_level_items === undefined
        ? 'files and folders it could not count'
        : `${formatCount(r.top_level_items)} item${r.top_level_items === 1 ? '' : 's'} at the top level`;
      box.replaceChildren(
        el('p', {}, el('strong', {}, `${formatGB(r.used_bytes)} of data will be destroyed`),
          ` (${items}) on a drive of ${formatGB(r.total_bytes)}.`),
        el('p', {}, 'Copy anything you need to another drive before you go on.'));
    } catch (err) {
      box.textContent = err.message;
    }
  }

  convertClaimedUnit() {
    const input = $('#dt-claimed');
    const v = parseNumber(input.value);
    if (!Number.isFinite(v)) return;
    if ($('#dt-unit').value === 'bytes') {
      input.value = String(this.suggested ? this.suggested.bytes : Math.round(v * 1e9));
    } else {
      input.value = (v / 1e9).toFixed(2);
    }
    if (this.suggested) this.suggested.text = input.value;
  }

  claimedBytes() {
    const input = $('#dt-claimed');
    if (this.suggested && input.value === this.suggested.text) return this.suggested.bytes;
    const v = parseNumber(input.value);
    if (!Number.isFinite(v) || v <= 0) return 0;
    return $('#dt-unit').value === 'bytes' ? Math.floor(v) : Math.round(v * 1e9);
  }

  updateButtons() {
    const raw = this.methodChosen() === 'quick_raw' || this.methodChosen() === 'probe_raw';
    const confirmed = $('#dt-confirm').value === CONFIRM_PHRASE;
    $('#dt-start').disabled = this.running || (raw && !confirmed);
    $('#dt-pause').disabled = !this.running;
    $('#dt-stop').disabled = !this.running;
    $('#dt-pause').textContent = this.paused ? 'Resume' : 'Pause';
    for (const id of ['#dt-folder', '#dt-claimed', '#dt-unit', '#dt-cap', '#dt-check']) $(id).disabled = this.running;
  }

  showMsg(text, kind) {
    const box = $('#dt-msg');
    box.className = `form-msg ${kind ? `msg-${kind}` : ''}`;
    renderMessage(box, text);
  }

  async startTest() {
    const method = this.methodChosen();
    const folder = $('#dt-folder').value.trim();
    const claimed = this.claimedBytes();
    if (!folder) { this.showMsg('Type a folder on the drive you want to test.', 'error'); return; }
    if (!claimed && method !== 'probe_raw') { this.showMsg('Enter the capacity the drive claims, for example 2000 GB.', 'error'); return; }
    const body = { target_dir: folder, claimed_bytes: claimed, method };
    if (method === 'full') {
      const capText = $('#dt-cap').value.trim();
      if (capText) {
        const cap = parseNumber(capText);
        if (!Number.isFinite(cap) || cap <= 0) { this.showMsg('The limit must be a positive number of GB, or empty.', 'error'); return; }
        body.max_test_bytes = Math.round(cap * 1e9);
      }
    } else {
      body.confirm_destructive = $('#dt-confirm').value;
    }
    this.showMsg('Starting…');
    // A test that fails at once can send its result before the answer to the start arrives.
    this.starting = true;
    this.earlyResult = null;
    let r;
    try {
      r = await api.post('/api/drivetest/start', body);
    } catch (err) {
      this.showMsg(err.message, 'error');
      return;
    } finally {
      this.starting = false;
    }
    const early = this.earlyResult;
    this.earlyResult = null;
    if (r.status === 'success') {
      this.showMsg(r.message, 'ok');
      this.beginRun(method, folder, claimed);
      $('#dt-confirm').value = '';
      if (early) this.onComplete(early);
      return;
    }
    if (early && this.running) this.onComplete(early); // the end of a test started elsewhere
    if (r.needs_elevation) {
      const box = $('#dt-msg');
      box.className = 'form-msg msg-error';
      renderMessage(box, `${r.message}\n\nThe engine runs without administrator rights, so it may not write to the raw drive. The full test needs no such rights and keeps your files.`);
      const how = el('button', { type: 'button', class: 'btn btn-small' }, 'How to get administrator rights');
      how.addEventListener('click', () => this.askElevation());
      box.append(how);
      return;
    }
    this.showMsg(r.message || 'The test did not start.', 'error');
  }

  beginRun(method, target, claimed) {
    this.running = true;
    this.paused = false;
    this.method = method;
    this.startedAt = Date.now();
    this.samples = [];
    this.last = null;
    this.claimed = claimed;
    $('#dt-verdict').hidden = true;
    $('#dt-stall').hidden = true;
    $('#dt-target').textContent = `${target} · claims ${formatGB(claimed)}`;
    this.setPhase('Starting…', 'pill-run');
    this.setBar('#dt-written', 0, '');
    this.setBar('#dt-verified', 0, '');
    $('#dt-facts').replaceChildren();
    this.drawChart();
    this.updateButtons();
  }

  async togglePause() {
    try {
      const r = await api.post('/api/drivetest/pause');
      this.paused = r.is_paused === true;
      this.setPhase(this.paused ? 'Paused' : 'Running', this.paused ? 'pill-wait' : 'pill-run');
      if (this.paused) $('#dt-stall').hidden = true;
      this.updateButtons();
    } catch (err) {
      this.showMsg(err.message, 'error');
    }
  }

  async stopTest() {
    $('#dt-stop').disabled = true;
    try {
      await api.post('/api/drivetest/stop');
      this.paused = false;
      this.setPhase('Stopping… (the test files are being removed)', 'pill-wait');
    } catch (err) {
      this.showMsg(err.message, 'error');
      this.updateButtons();
    }
  }

  // ---- state from the engine ----

  async syncStatus() {
    let r;
    try {
      r = await api.get('/api/drivetest-status');
    } catch {
      return;
    }
    if (r.status !== 'success') return;
    // A device probe that a crash or a pulled plug cut short was undone when the engine started.
    if (r.restore_notice && !this.running) this.showMsg(r.restore_notice, /was undone/.test(r.restore_notice) ? 'ok' : 'error');
    if (r.is_running) {
      if (!this.running) this.beginRun('', String(r.target_dir ?? ''), Number(r.claimed_bytes) || 0);
      this.paused = r.is_paused === true;
      if (this.paused) this.setPhase('Paused', 'pill-wait');
      this.updateButtons();
    } else if (r.result) {
      if (this.running || $('#dt-verdict').hidden) {
        this.running = false;
        this.showVerdict(r.result, String(r.target_dir ?? ''));
      }
    }
  }

  onEvent(ev) {
    if (ev.type === 'progress') this.onProgress(ev);
    else if (ev.type === 'complete') this.onComplete(ev.result || {});
    else if (ev.type === 'stall_warning') this.onStall(ev);
  }

  onProgress(p) {
    if (this.starting) return; // the next record comes within a second, after the answer
    if (!this.running) this.beginRun(p.method || '', $('#dt-target').textContent || '', Number(p.claimed_bytes) || 0);
    $('#dt-stall').hidden = true;
    if (!this.paused) this.setPhase('Running', 'pill-run');
    if (p.quick_phase === 'probe' || p.probe_offset !== undefined) this.renderProbe(p);
    else if (p.quick_phase === 'spot_check' || p.sample_index !== undefined) this.renderSpotCheck(p);
    else this.renderFull(p);
    this.last = { ...p, at: performance.now() };
  }

  renderFull(p) {
    const total = Number(p.test_bytes) || 0;
    const written = Number(p.bytes_written) || 0;
    const read = Number(p.bytes_read) || 0;
    const pct = (v) => (total > 0 ? Math.min(100, (v / total) * 100) : 0);
    this.setBar('#dt-written', pct(written), `${formatGB(written, 2)} of ${formatGB(total, 2)}`);
    this.setBar('#dt-verified', pct(read), `${formatGB(read, 2)} of ${formatGB(total, 2)}`);
    const status = PHASE_TEXT[p.status] || p.phase || '';
    this.setPhase(this.paused ? 'Paused' : status, p.status === 'bad_sector' || p.status === 'fake_capacity' ? 'pill-bad' : 'pill-run');

    // Speed of the phase under way over the last interval: a block is written, then read back,
    // so only one of the two lines moves at a time.
    const now = performance.now();
    const writing = p.phase !== 'verifying';
    let w = writing ? p.write_mb_per_sec : null;
    let rd = writing ? null : p.read_mb_per_sec;
    if (this.last && this.last.bytes_written !== undefined) {
      const dt = (now - this.last.at) / 1000;
      if (dt > 0.05) {
        if (writing) w = Math.max(0, written - this.last.bytes_written) / MIB / dt;
        else rd = Math.max(0, read - this.last.bytes_read) / MIB / dt;
      }
    }
    this.addSample(w, rd);

    const facts = [
      ['Phase', p.phase === 'verifying' ? 'Verifying' : 'Writing'],
      ['Write speed', p.write_mb_per_sec != null ? `${p.write_mb_per_sec} MiB/s` : '–'],
      ['Read speed', p.read_mb_per_sec != null ? `${p.read_mb_per_sec} MiB/s` : '–'],
      ['Checkpoint', p.checkpoints_total ? `${p.checkpoint_index} of ${p.checkpoints_total}` : '–'],
      ['Bad sectors so far', formatCount(p.bad_sectors_so_far ?? 0), (p.bad_sectors_so_far ?? 0) > 0 ? 'bad' : ''],
      ['Tested range', `${formatGB(total, 2)} of ${formatGB(p.claimed_bytes, 2)} claimed`],
    ];
    const eta = this.estimateRemaining(p);
    if (eta !== null) facts.push(['Time left (estimate)', formatDuration(eta)]);
    this.setFacts(facts);
  }

  estimateRemaining(p) {
    const total = Number(p.test_bytes) || 0;
    const w = Number(p.write_mb_per_sec);
    const r = Number(p.read_mb_per_sec);
    if (!total || !(w > 0) || !(r > 0)) return null;
    return (Math.max(0, total - p.bytes_written) / MIB) / w + (Math.max(0, total - p.bytes_read) / MIB) / r;
  }

  renderProbe(p) {
    const expected = (Number(p.sweep_expected) || 0) + (Number(p.narrow_expected) || 0);
    const done = Number(p.probes_performed) || 0;
    this.setBar('#dt-written', expected ? Math.min(100, (done / expected) * 100) : 0, `${done} of about ${expected} probes`);
    this.setBar('#dt-verified', 0, 'after the probe');
    this.setPhase(p.status === 'fake_capacity' ? 'Wrap-around found, narrowing down'
      : p.phase === 'narrow' ? 'Narrowing down the real size' : 'Probing the capacity', p.status === 'fake_capacity' ? 'pill-bad' : 'pill-run');
    this.setFacts([
      ['Stage', '1 of 2: capacity probe'],
      ['Last marker at', formatGB(p.probe_offset, 3)],
      ['This probe took', `${formatCount(p.ms_this_probe)} ms`],
      ['Claimed', formatGB(p.claimed_bytes)],
    ]);
    this.addSample(null, null);
  }

  renderSpotCheck(p) {
    const total = Number(p.samples_total) || 0;
    const idx = Number(p.sample_index) || 0;
    const half = total / 2;
    const writing = p.phase_step === 'writing';
    this.setBar('#dt-written', half ? Math.min(100, (Math.min(idx, half) / half) * 100) : 0, `${Math.min(idx, half)} of ${half} samples`);
    this.setBar('#dt-verified', half ? Math.max(0, ((idx - half) / half) * 100) : 0, `${Math.max(0, idx - half)} of ${half} samples`);
    this.setPhase(writing ? 'Writing samples' : 'Reading samples back', p.status === 'bad_sector' ? 'pill-bad' : 'pill-run');
    const kb = Number(p.kb_per_sec) || 0;
    this.setFacts([
      ['Stage', '2 of 2: spot check'],
      ['Speed', `${kb.toLocaleString('en-US')} KiB/s`],
      ['Bad sectors so far', formatCount(p.bad_sectors_so_far ?? 0), (p.bad_sectors_so_far ?? 0) > 0 ? 'bad' : ''],
    ]);
    this.addSample(writing ? kb / 1024 : null, writing ? null : kb / 1024);
  }

  onStall(ev) {
    if (this.paused) return;
    const box = $('#dt-stall');
    const text = ev.first && ev.message ? ev.message
      : `⏳ Still no progress after ${ev.stalled_for} s on ${ev.target_dir}. The test is still waiting for the drive; Stop test ends it.`;
    renderMessage(box, text);
    box.hidden = false;
  }

  onComplete(result) {
    if (this.starting) {
      this.earlyResult = result;
      return;
    }
    this.running = false;
    this.paused = false;
    $('#dt-stall').hidden = true;
    this.updateButtons();
    this.showVerdict(result, $('#dt-target').textContent);
    $('#dt-msg').textContent = '';
  }

  tick() {
    if (!this.running || !this.startedAt) return;
    const row = $('#dt-elapsed');
    if (row) row.textContent = formatDuration((Date.now() - this.startedAt) / 1000);
  }

  setPhase(text, cls) {
    $('#dt-empty').hidden = true;  // the first phase of a test replaces the first-run hint
    const pill = $('#dt-phase');
    pill.textContent = text;
    pill.className = `pill ${cls || ''}`;
  }

  setBar(sel, pct, text) {
    const bar = $(sel);
    bar.firstElementChild.style.width = `${pct}%`;
    bar.setAttribute('aria-valuenow', String(Math.round(pct)));
    $(`${sel}-text`).textContent = text;
  }

  setFacts(rows) {
    const dl = $('#dt-facts');
    const nodes = [];
    for (const [k, v, cls] of rows) nodes.push(el('div', { class: `fact ${cls || ''}` }, el('dt', {}, k), el('dd', {}, v)));
    nodes.push(el('div', { class: 'fact' }, el('dt', {}, 'Running for'),
      el('dd', { id: 'dt-elapsed' }, this.startedAt ? formatDuration((Date.now() - this.startedAt) / 1000) : '–')));
    dl.replaceChildren(...nodes);
  }

  // ---- chart ----

  addSample(write, read) {
    this.samples.push({ t: (Date.now() - this.startedAt) / 1000, write, read });
    if (this.samples.length > CHART_POINTS) this.samples.splice(0, this.samples.length - CHART_POINTS);
    if (!this.chartQueued) {
      this.chartQueued = true;
      onNextFrame(() => { this.chartQueued = false; this.drawChart(); });
    }
  }

  drawChart() {
    const canvas = $('#dt-chart');
    const w = canvas.clientWidth || 600;
    const h = canvas.clientHeight || 160;
    const dpr = window.devicePixelRatio || 1;
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const css = getComputedStyle(document.documentElement);
    const colWrite = css.getPropertyValue('--chart-write').trim() || '#1d4ed8';
    const colRead = css.getPropertyValue('--chart-read').trim() || '#0f766e';
    const colGrid = css.getPropertyValue('--line').trim() || '#d0d7e2';
    const colText = css.getPropertyValue('--muted').trim() || '#555';
    const pad = { l: 44, r: 8, t: 8, b: 20 };
    const pts = this.samples;
    let max = 1;
    for (const s of pts) max = Math.max(max, s.write || 0, s.read || 0);
    max = niceCeil(max * 1.1);
    const t0 = pts.length ? pts[0].t : 0;
    const t1 = pts.length ? Math.max(pts[pts.length - 1].t, t0 + 1) : 60;
    const x = (t) => pad.l + ((t - t0) / (t1 - t0)) * (w - pad.l - pad.r);
    const y = (v) => h - pad.b - (v / max) * (h - pad.t - pad.b);
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = colText;
    ctx.strokeStyle = colGrid;
    ctx.lineWidth = 1;
    for (let i = 0; i <= 4; i += 1) {
      const v = (max / 4) * i;
      const yy = Math.round(y(v)) + 0.5;
      ctx.beginPath();
      ctx.moveTo(pad.l, yy);
      ctx.lineTo(w - pad.r, yy);
      ctx.stroke();
      ctx.fillText(v >= 10 ? v.toFixed(0) : v.toFixed(1), 4, yy + 4);
    }
    ctx.fillText(pts.length ? formatDuration(t1 - t0) : 'no data yet', w - pad.r - 70, h - 5);
    const line = (key, color) => {
      ctx.strokeStyle = color;
      ctx.lineWidth = 2;
      ctx.beginPath();
      let pen = false;
      for (const s of pts) {
        const v = s[key];
        if (v === null || v === undefined || !Number.isFinite(v)) { pen = false; continue; }
        if (pen) ctx.lineTo(x(s.t), y(v));
        else ctx.moveTo(x(s.t), y(v));
        pen = true;
      }
      ctx.stroke();
    };
    line('write', colWrite);
    line('read', colRead);
  }

  // ---- verdict ----

  showVerdict(res, target) {
    const card = $('#dt-verdict');
    const v = verdictText(res);
    card.className = `panel verdict verdict-${v.tone}`;
    const figures = el('dl', { class: 'verdict-figures' });
    for (const [k, val] of verdictFigures(res)) figures.append(el('div', {}, el('dt', {}, k), el('dd', {}, val)));
    const body = el('div', { class: 'verdict-body' });
    renderMessage(body, v.body);
    const next = el('div', { class: 'verdict-next' }, el('h3', {}, 'What to do now'));
    const nextText = el('div');
    renderMessage(nextText, v.next);
    next.append(nextText);
    card.replaceChildren(
      el('h2', { id: 'dt-verdict-title' }, el('span', { class: 'verdict-icon', 'aria-hidden': 'true' }, v.icon), ' ', v.title),
      target ? el('p', { class: 'muted small' }, target) : null,
      body, figures, next);
    if (Array.isArray(res.bad_sectors) && res.bad_sectors.length) {
      const list = res.bad_sectors.slice(0, 12).map((o) => formatOffset(o)).join(', ');
      card.append(el('details', { class: 'bad-list' },
        el('summary', {}, `Positions of the first ${Math.min(12, res.bad_sectors.length)} of ${formatCount(res.bad_sectors.length)} faults`),
        el('p', { class: 'mono small' }, list)));
    }
    card.hidden = false;
    for (const fact of document.querySelectorAll('#dt-facts .fact')) {
      if (fact.textContent.startsWith('Time left')) fact.remove();
    }
    this.setPhase(v.pill, v.tone === 'good' ? 'pill-ok' : v.tone === 'bad' ? 'pill-bad' : 'pill-wait');
    card.focus({ preventScroll: false });
  }
}

function niceCeil(v) {
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

function isQuick(res) {
  return res.method === 'quick' || res.method === 'quick_raw' || res.method === 'probe_raw' || res.method === 'fast_boundary_probe'
    || res.method === 'fast_boundary_probe_raw' || res.method === 'spot_check' || res.method === 'spot_check_raw';
}

export function verdictText(res) {
  const claimed = Number(res.claimed_bytes) || 0;
  const verified = Number(res.verified_bytes) || 0;
  const tested = Number(res.tested_bytes) || 0;
  const bad = Array.isArray(res.bad_sectors) ? res.bad_sectors.length : 0;
  const quick = isQuick(res);
  switch (res.status) {
    case 'genuine':
      return {
        tone: 'good', icon: '✅', pill: 'Genuine', title: 'Genuine: the drive holds what it claims',
        body: quick
          ? `The capacity probe found no wrap-around up to ${formatGB(claimed)}, and ${formatCount(res.spot_check_passed ?? 0)} of ${formatCount(res.spot_check_samples ?? 0)} spot samples read back correctly.`
          : `All ${formatGB(verified, 2)} were written, read back and found correct${res.checkpoints_total ? `, and ${res.checkpoints_passed} of ${res.checkpoints_total} checkpoints still held their data at the end` : ''}.${coverageText(res)}`,
        next: quick
          ? 'You can use this drive. The quick test samples the drive; only the full test checks every byte.'
          : res.suggest_emptying
            ? `You can use this drive. Files took ${formatGB(res.files_bytes, 2)}, which the test could not check: to test that part too, copy them somewhere safe, empty the drive and run the test again.`
            : 'You can use this drive. Keep a backup of anything important all the same: no test can foresee wear.',
      };
    case 'genuine_partial':
      return {
        tone: 'good', icon: '✅', pill: 'No faults (limited test)', title: 'No faults in the part that was tested',
        body: `The first ${formatGB(tested, 2)} were written and verified without a single error. The rest of the claimed ${formatGB(claimed)} was not tested, because you set a limit.`,
        next: 'Run the test again without a limit to check the whole drive. A fake drive shows itself beyond its real size, which may lie past your limit.',
      };
    case 'inconclusive':
      return {
        tone: 'warn', icon: '❔', pill: 'Inconclusive', title: 'No faults found, but not the whole drive was tested',
        body: `Only ${formatGB(tested, 2)} of the claimed ${formatGB(claimed)} could be tested: the test writes into free space only, and the rest is taken by files already on the drive (or by the file system itself).`,
        next: 'Copy the files on the drive somewhere safe, empty it, and run the test again. A fake drive usually fails beyond the part that was tested here.',
      };
    case 'bad_sectors_found':
      return {
        tone: 'bad', icon: '⚠️', pill: 'Bad sectors', title: 'Bad sectors found',
        body: quick
          ? `${formatCount(bad)} of ${formatCount(res.spot_check_samples ?? 0)} spot samples could not be written or read back correctly.`
          : `${formatCount(res.corrupted_sectors ?? 0)} place(s) failed to write or read or came back corrupted, and ${formatCount(res.altered_sectors ?? 0)} came back with altered data.${res.first_error ? `\n\nFirst fault: ${res.first_error.detail}.` : ''}`,
        next: 'Do not keep the only copy of anything on this drive. If it is new, return it. If it holds files you need, copy them off now; for anything that will not copy, use Recover files.',
      };
    case 'fake_capacity': {
      // The estimate is the amount of test data the drive still returned intact; when it is
      // missing or 0 the card says only that the claim is false.
      const real = realEstimate(res);
      const claimText = formatGB(claimed, claimed < 10e9 ? 2 : 1);
      return {
        tone: 'bad', icon: '🚫', pill: 'Fake capacity',
        title: real !== null ? `Fake capacity: it really holds about ${formatGB(real, 2)}, not ${claimText}` : `Fake capacity: it does not hold ${claimText}`,
        body: real !== null
          ? `Only about ${formatGB(real, 2)} of the test data came back intact: data written beyond that is lost or lands on top of earlier data and destroys it, while the drive reports success.${res.first_error ? `\n\nProof: ${res.first_error.detail}.` : ''}`
          : `Data written later came back in place of data written earlier: the drive stores less than it claims and overwrites files without telling.${res.first_error ? `\n\nProof: ${res.first_error.detail}.` : ''}`,
        next: `This drive is counterfeit: return it and ask for a refund.${real !== null ? ` If you keep it, never store more than ${formatGB(real, 2)} on it: shrink its partition to that size and run the test again.` : ' Do not trust it with any file you need.'} Files already written to it past its real size are damaged; Recover files can show what survives.`,
      };
    }
    case 'stopped':
      return {
        tone: 'warn', icon: '⏹', pill: 'Stopped', title: 'Test stopped: no verdict',
        body: `${verified ? `${formatGB(verified, 2)} were verified before the stop` : 'The test was stopped before a verdict'}${bad ? `, and ${formatCount(bad)} fault(s) had already been found` : ', without a fault so far'}. The test files were removed.`,
        next: 'Start the test again to get a verdict.',
      };
    default:
      return {
        tone: 'bad', icon: '❌', pill: 'Error', title: 'The test could not finish',
        body: String(res.error || 'The drive test ended with an error.'),
        next: 'Check that the drive is still connected and the folder is writable, then try again. A drive that keeps failing like this may itself be faulty.',
      };
  }
}

// What the full test could not reach on a genuine drive: the files on it and the filesystem's
// own share of the claim.
function coverageText(res) {
  if (isQuick(res) || res.files_bytes === undefined) return '';
  const claimed = Number(res.claimed_bytes) || 0;
  const verified = Number(res.verified_bytes) || 0;
  if (verified >= claimed) return '';
  const files = Number(res.files_bytes) || 0;
  const fsShare = Number(res.filesystem_bytes) || 0;
  return ` That is all the free space of the drive, less a reserve of 64 MiB; of the claimed ${formatGB(claimed, 2)}, files took ${formatGB(files, 2)} and the file system itself ${formatGB(fsShare, 2)}.`;
}

// The real-capacity estimate when it tells something: present and above 0.
function realEstimate(res) {
  const est = Number(res.real_capacity_estimate);
  return res.real_capacity_estimate !== null && res.real_capacity_estimate !== undefined && est > 0 ? est : null;
}

function verdictFigures(res) {
  const rows = [];
  const gb = (v) => formatGB(v, 2);
  if (res.claimed_bytes !== undefined) rows.push(['Claimed', gb(res.claimed_bytes)]);
  if (res.tested_bytes !== undefined && !isQuick(res)) rows.push(['Tested', gb(res.tested_bytes)]);
  if (res.verified_bytes !== undefined && !isQuick(res)) rows.push(['Verified', gb(res.verified_bytes)]);
  if (res.files_bytes !== undefined && !isQuick(res)) rows.push(['Taken by files', gb(res.files_bytes)]);
  if (realEstimate(res) !== null) rows.push(['Real capacity (estimate)', gb(res.real_capacity_estimate)]);
  if (res.checkpoints_total) rows.push(['Checkpoints passed', `${res.checkpoints_passed ?? 0} of ${res.checkpoints_total}`]);
  if (Array.isArray(res.bad_sectors)) rows.push(['Faults found', formatCount(res.bad_sectors.length)]);
  if (res.probes_performed !== undefined) rows.push(['Capacity probes', formatCount(res.probes_performed)]);
  if (res.spot_check_samples) rows.push(['Spot samples passed', `${res.spot_check_passed ?? 0} of ${res.spot_check_samples}`]);
  if (res.reported_device_length) rows.push(['Size the system reports', gb(res.reported_device_length)]);
  if (res.write_mb_per_sec != null) rows.push(['Write speed', `${res.write_mb_per_sec} MiB/s`]);
  if (res.read_mb_per_sec != null) rows.push(['Read speed', `${res.read_mb_per_sec} MiB/s`]);
  return rows;
}
