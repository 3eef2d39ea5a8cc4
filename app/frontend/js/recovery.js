// The recovery view: scan targets, scan control, the live status from the scan stream, and the
// actions on found files (recover, sessions, exclusions).

import { api, EventStream, EngineError } from './api.js';
import { $, el, formatCount, formatDuration, renderMessage } from './format.js';
import { ResultsStore, ResultsView } from './results.js';
import { PreviewPanel } from './preview.js';

const SAMPLE_NAME = 'Sample disk image';
const MAX_ALERTS = 5;
const LONG_REQUEST_MS = 0; // recovery and session transfers may take minutes: no time-out

function setMsg(node, text, kind = '') {
  node.className = `form-msg ${kind ? `msg-${kind}` : ''}`;
  if (text && text.includes('\n')) renderMessage(node, text);
  else node.textContent = text || '';
}

export class RecoveryView {
  constructor(engine) {
    this.engine = engine;
    this.ignoreShown = '\0'; // the exclusion fields start empty
    this.ignoreGeneration = 0;
    this.store = new ResultsStore();
    this.preview = new PreviewPanel({
      isSelected: (id) => this.store.selected[id] === 1,
      setSelected: (id, on) => {
        this.store.setSelected(id, on);
        this.results.selectionChanged();
      },
    });
    this.results = new ResultsView(this.store, {
      onActivate: (id) => this.preview.show(id),
      onSelectionChange: (n) => {
        this.updateRecoverButton();
        this.preview.refreshSelection(this.preview.currentId);
        return n;
      },
    });
    this.state = 'idle';       // idle | running | done
    this.paused = false;
    this.mode = '';            // mode of the scan started from this page
    this.startedAt = 0;
    this.lastStatusText = '';
    this.resyncing = null;
    this.recovering = false;
    this.target = null;        // { path, name } chosen in the target list
    this.sectorCells = [];
    this.stream = new EventStream('/api/scan-stream', {
      onEvents: (events) => this.applyEvents(events),
      markArrival: 'scan_complete',
      onState: (up) => { if (up) this.resync(); else engine.check?.(); },
    });
  }

  async start() {
    this.buildSectorMap();
    this.bindControls();
    this.results.updateCounts();
    this.results.selectionChanged();
    this.stream.open();
    await Promise.all([this.loadTargets(), this.resync()]);
  }

  // ---- targets ----

  async loadTargets() {
    const box = $('#targets');
    let drives = [];
    let failed = '';
    try {
      const r = await api.get('/api/drives', undefined, { timeoutMs: 30000 });
      if (Array.isArray(r.drives)) drives = r.drives;
    } catch (err) {
      failed = err.message;
    }
    box.replaceChildren();
    const add = (value, name, detail, extra) => {
      const input = el('input', { type: 'radio', name: 'target', value });
      input.addEventListener('change', () => {
        this.target = { path: value, name };
        $('#custom-path').value = '';
      });
      box.append(el('label', { class: `target${extra ? ` ${extra}` : ''}` }, input,
        el('span', { class: 'target-text' },
          el('span', { class: 'target-name' }, name),
          el('span', { class: 'target-detail muted small' }, detail))));
    };
    for (const d of drives) {
      const detail = [d.type, d.filesystem, d.size].filter(Boolean).join(' · ');
      add(String(d.path ?? ''), String(d.name ?? d.path ?? 'Drive'), detail);
    }
    if (!drives.length) {
      box.append(el('p', { class: 'muted small' }, failed
        ? `The drive list could not be read: ${failed}`
        : 'No removable drives found. Type a path below, or try the sample image.'));
    }
    add('', `🧪 ${SAMPLE_NAME}`, 'A 5 MB practice disk with six deleted files', 'target-sample');
  }

  chosenTarget() {
    const typed = $('#custom-path').value.trim();
    if (typed) return { path: typed, name: typed, typed: true };
    return this.target;
  }

  // A scan of a path that does not exist silently scans the sample image instead, so a typed path
  // is checked first: the volume query answers "no such file" for a path that is not there.
  async checkTypedPath(path) {
    if (path.startsWith('~')) {
      return 'Type the full path, starting with / (the ~ shortcut is not understood for scans).';
    }
    try {
      const r = await api.get('/api/drivetest-suggest-capacity', { target_dir: path }, { timeoutMs: 10000 });
      if (r.status === 'error' && /no such file|cannot find|not find|not exist/i.test(r.message || '')) {
        return `Nothing was found at "${path}". Check the spelling (capital letters matter) or pick a drive above.`;
      }
    } catch {
      // The check is a courtesy; the scan itself decides.
    }
    return '';
  }

  // ---- scan control ----

  bindControls() {
    $('#btn-start-scan').addEventListener('click', () => this.startScan());
    $('#btn-pause-scan').addEventListener('click', () => this.togglePause());
    $('#btn-stop-scan').addEventListener('click', () => this.stopScan());
    $('#custom-path').addEventListener('input', () => {
      if ($('#custom-path').value.trim()) {
        for (const r of document.querySelectorAll('input[name="target"]')) r.checked = false;
        this.target = null;
      }
    });
    $('#custom-path').addEventListener('keydown', (e) => { if (e.key === 'Enter') this.startScan(); });
    $('#btn-new-sample').addEventListener('click', () => this.newSample());
    $('#btn-show-setup').addEventListener('click', () => {
      this.showSetup(true);
      $('#custom-path').focus();
    });
    $('#btn-recover').addEventListener('click', () => this.recover());
    $('#dest-path').addEventListener('keydown', (e) => { if (e.key === 'Enter' && !$('#btn-recover').disabled) this.recover(); });
    $('#btn-export').addEventListener('click', () => this.exportSession());
    $('#btn-import').addEventListener('click', () => $('#session-file').click());
    $('#session-file').addEventListener('change', (e) => this.importSession(e.target));
    $('#exclusions').addEventListener('toggle', () => { if ($('#exclusions').open) this.loadIgnoreList(); });
    $('#btn-save-ignore').addEventListener('click', () => this.saveIgnoreList());
    setInterval(() => this.tickElapsed(), 1000);
  }

  async startScan() {
    if (this.state === 'running') return;
    const msg = $('#scan-start-msg');
    const target = this.chosenTarget();
    if (!target) {
      setMsg(msg, 'Choose a drive, the sample image, or type a path first.', 'error');
      return;
    }
    const mode = document.querySelector('input[name="mode"]:checked')?.value || 'deep';
    $('#btn-start-scan').disabled = true;
    if (target.typed) {
      setMsg(msg, 'Checking the path…');
      const problem = await this.checkTypedPath(target.path);
      if (problem) {
        setMsg(msg, problem, 'error');
        $('#btn-start-scan').disabled = false;
        return;
      }
    }
    setMsg(msg, '');
    this.showSetup(false);
    this.clearAlerts();
    this.store.reset();
    this.results.resetView();
    this.preview.clear();
    $('#recover-msg').replaceChildren();
    this.setState('running');
    this.paused = false;
    this.startedAt = Date.now();
    this.lastStatusText = '';
    this.mode = mode;
    $('#sector-note').hidden = true;
    $('#scan-target-name').textContent = `${target.name} · ${mode === 'quick' ? 'quick' : 'deep'} scan`;
    this.setStatus(0, 'Starting the scan…');
    this.paintSectors(new Array(100).fill(0));
    this.setCounts(0, 0);
    try {
      const r = await api.post('/api/start-scan', {
        target_path: target.path, target_name: target.name, mode,
      });
      if (r.status !== 'success') throw new EngineError(r.message || 'The scan did not start.', r.httpStatus);
    } catch (err) {
      this.setState('idle');
      this.showSetup(true); // where the message is
      setMsg(msg, err.message, 'error');
      this.setStatus(0, 'The scan did not start.');
      // The engine runs one scan at a time: show the one that runs (started in another window).
      if (err.httpStatus === 409) this.resync();
    }
  }

  async togglePause() {
    try {
      const r = await api.post('/api/pause-scan');
      this.paused = r.is_paused === true;
      this.updateButtons();
      $('#scan-phase').textContent = this.paused ? 'Paused' : 'Scanning';
      $('#scan-phase').className = `pill ${this.paused ? 'pill-wait' : 'pill-run'}`;
    } catch (err) {
      setMsg($('#scan-start-msg'), err.message, 'error');
    }
  }

  async stopScan() {
    $('#btn-stop-scan').disabled = true;
    this.stopping = true;
    try {
      await api.post('/api/stop-scan');
      this.paused = false;
      $('#scan-phase').textContent = 'Stopping…';
    } catch (err) {
      setMsg($('#scan-start-msg'), err.message, 'error');
      this.updateButtons();
    }
  }

  async newSample() {
    const msg = $('#sample-msg');
    msg.textContent = 'Writing…';
    try {
      const r = await api.post('/api/create-sample-drive', {}, { timeoutMs: 30000 });
      msg.textContent = r.status === 'success' ? 'Fresh sample image ready.' : r.message || 'Failed.';
    } catch (err) {
      msg.textContent = err.message;
    }
  }

  setState(state) {
    this.state = state;
    if (state !== 'running') this.stopping = false;
    const pill = $('#scan-phase');
    const labels = { idle: ['Not started', ''], running: ['Scanning', 'pill-run'], done: ['Finished', 'pill-ok'] };
    const [text, cls] = labels[state];
    pill.textContent = text;
    pill.className = `pill ${cls}`;
    this.updateButtons();
  }

  updateButtons() {
    const running = this.state === 'running';
    $('#btn-start-scan').disabled = running;
    $('#btn-pause-scan').disabled = !running;
    $('#btn-stop-scan').disabled = !running || this.stopping;
    $('#btn-pause-scan').textContent = this.paused ? 'Resume' : 'Pause';
    $('#btn-import').disabled = running;
    this.updateRecoverButton();
  }

  updateRecoverButton() {
    const n = this.store.selectedCount;
    const btn = $('#btn-recover');
    btn.disabled = n === 0 || this.recovering;
    btn.textContent = n ? `Recover ${formatCount(n)} file${n === 1 ? '' : 's'}` : 'Recover selected';
  }

  tickElapsed() {
    if (this.state === 'running' && this.startedAt) {
      $('#scan-elapsed').textContent = formatDuration((Date.now() - this.startedAt) / 1000);
    }
  }

  // ---- scan stream ----

  // Events arrive in slices, at most one frame's worth at a time (see EventStream).
  applyEvents(queue) {
    let progress = null;
    let complete = null;
    let gap = false;
    let added = false;
    for (const ev of queue) {
      if (ev.type === 'file_found') {
        const pos = Number(ev.total) - 1;
        if (pos === 0 && this.store.length > 0) {
          // A scan started elsewhere replaced the list.
          this.store.reset();
          this.results.resetView();
          this.preview.clear();
        }
        if (pos >= this.store.length && ev.file) {
          if (this.state !== 'running') this.adoptRunningScan();
          if (this.store.put(pos, ev.file)) added = true;
          else gap = true;
        }
      } else if (ev.type === 'progress') {
        progress = ev;
        if (this.state !== 'running' && Number(ev.progress) < 100) this.adoptRunningScan();
      } else if (ev.type === 'error') {
        this.addAlert(String(ev.message ?? 'Unknown error'));
      } else if (ev.type === 'scan_complete') {
        complete = ev;
      }
    }
    if (added) this.results.appendNew();
    if (progress) this.applyProgress(progress);
    else if (added) this.setCounts(this.store.length, null);
    if (gap) this.resync();
    if (complete) this.finish(complete);
  }

  // In a narrow window the setup column and the preview take turns.
  showSetup(on) {
    $('#view-recover').classList.toggle('setup-shown', on);
  }

  adoptRunningScan() {
    if (this.state === 'running') return;
    this.showSetup(false);
    this.setState('running');
    this.startedAt = Date.now();
  }

  applyProgress(ev) {
    const text = String(ev.current_path ?? '');
    if (text.startsWith('⏳')) {
      const notice = $('#scan-notice');
      renderMessage(notice, text);
      notice.hidden = false;
    } else {
      if (text !== this.lastStatusText) $('#scan-notice').hidden = true;
      this.lastStatusText = text;
      this.setStatus(Number(ev.progress) || 0, text);
    }
    if (!text.startsWith('⏳')) this.setProgress(Number(ev.progress) || 0);
    this.setCounts(Math.max(Number(ev.found_count) || 0, this.store.length), ev.scanned_files_count);
    if (Array.isArray(ev.sector_map)) this.paintSectors(ev.sector_map);
  }

  setStatus(percent, text) {
    const line = $('#status-line');
    line.textContent = text;
    line.title = text;
    this.setProgress(percent);
  }

  setProgress(percent) {
    const p = Math.max(0, Math.min(100, percent));
    const bar = $('#scan-progress');
    bar.firstElementChild.style.width = `${p}%`;
    bar.setAttribute('aria-valuenow', String(Math.round(p)));
    $('#scan-percent').textContent = `${p % 1 ? p.toFixed(1) : p}%`;
  }

  setCounts(found, examined) {
    $('#count-found').textContent = formatCount(found);
    if (examined !== null && examined !== undefined) $('#count-examined').textContent = formatCount(examined);
  }

  buildSectorMap() {
    const map = $('#sector-map');
    for (let i = 0; i < 100; i += 1) {
      const cell = el('span', { class: 'cell cell-0', title: `${i}–${i + 1}%: not reached` });
      this.sectorCells.push(cell);
      map.append(cell);
    }
    this.sectorValues = new Array(100).fill(0);
  }

  paintSectors(values) {
    const words = ['not reached', 'reached, files found', 'reached, nothing found yet'];
    let reached = 0;
    for (let i = 0; i < 100; i += 1) {
      const v = [0, 1, 2].includes(values[i]) ? values[i] : 0;
      if (v) reached += 1;
      if (this.sectorValues[i] === v) continue;
      this.sectorValues[i] = v;
      this.sectorCells[i].className = `cell cell-${v}`;
      this.sectorCells[i].title = `${i}–${i + 1}%: ${words[v]}`;
    }
    $('#sector-map').setAttribute('aria-label', `${reached} of 100 sections reached`);
  }

  finish(ev) {
    this.results.flush();
    const total = Number(ev.total_found) || 0;
    this.setState('done');
    this.paused = false;
    this.updateButtons();
    $('#scan-notice').hidden = true;
    this.setProgress(100);
    this.setCounts(Math.max(total, this.store.length), null);
    const stoppedEarly = this.stopping;
    const hadErrors = $('#scan-errors').childElementCount > 0;
    let text;
    if (total === 0) {
      text = hadErrors ? 'The scan ended without results; see the message below.' : 'The scan finished and found nothing recoverable here. A deep scan may find more.';
    } else {
      text = `${stoppedEarly ? 'Stopped' : 'Finished'}: ${formatCount(total)} file${total === 1 ? '' : 's'} found. Tick the ones you want and press Recover.`;
    }
    $('#status-line').textContent = text;
    // A quick scan of a disk or image reads only the file system's records: no sector is searched,
    // so the map stays empty, which would otherwise look like a scan that never started.
    const note = $('#sector-note');
    note.hidden = !(this.mode === 'quick' && this.sectorValues.every((v) => v === 0) && !stoppedEarly);
    note.textContent = 'This quick scan read the file system\'s own records and searched no sectors, so the map stays empty. A deep scan searches every sector.';
    if (this.startedAt) $('#scan-elapsed').textContent = formatDuration((Date.now() - this.startedAt) / 1000);
    if (total !== this.store.length) this.resync();
  }

  // Reads the whole state from the engine: on start-up, after a reconnect, after a missed event
  // and after a session was loaded.
  async resync() {
    if (this.resyncing) return this.resyncing;
    this.resyncing = (async () => {
      let r;
      try {
        r = await api.get('/api/results', undefined, { timeoutMs: 120000 });
      } catch {
        return;
      }
      if (r.status !== 'success' || !Array.isArray(r.files)) return;
      const keep = this.store.selected.slice(0, Math.min(this.store.length, r.files.length));
      const keepCount = keep.reduce((a, b) => a + b, 0);
      this.store.reset();
      r.files.forEach((f, i) => this.store.put(i, f));
      this.store.selected.set(keep);
      this.store.selectedCount = keepCount;
      this.results.refresh();
      this.results.selectionChanged();
      if (r.target_name) $('#scan-target-name').textContent = r.target_name;
      const found = Number(r.total_found) || r.files.length;
      if (r.is_running) {
        this.adoptRunningScan();
        this.setStatus(Number(r.progress) || 0, String(r.current_path ?? ''));
        this.setCounts(found, null);
      } else if (this.state === 'running' && Date.now() - this.startedAt > 5000) {
        // The end of the scan fell into a gap of the stream.
        this.finish({ total_found: found });
      } else if (found > 0 && this.state !== 'running') {
        this.showSetup(false);
        this.setState('done');
        this.setProgress(100);
        this.setCounts(found, null);
        if (!this.lastStatusText) $('#status-line').textContent = `${formatCount(found)} files from the last scan or session. Tick the ones you want and press Recover.`;
      }
    })();
    try {
      await this.resyncing;
    } finally {
      this.resyncing = null;
    }
    return undefined;
  }

  // ---- alerts ----

  addAlert(text) {
    const box = $('#scan-errors');
    const body = el('div', { class: 'alert-body' });
    renderMessage(body, text);
    const close = el('button', { type: 'button', class: 'btn btn-small btn-ghost', 'aria-label': 'Dismiss message' }, 'Dismiss');
    const alert = el('div', { class: `alert ${text.startsWith('🔒') ? 'alert-lock' : ''}` }, body, close);
    close.addEventListener('click', () => alert.remove());
    box.append(alert);
    while (box.childElementCount > MAX_ALERTS) box.firstElementChild.remove();
  }

  clearAlerts() {
    $('#scan-errors').replaceChildren();
    $('#scan-notice').hidden = true;
  }

  // ---- recover ----

  async recover() {
    const ids = this.store.selectedIds();
    if (!ids.length) return;
    const dest = $('#dest-path').value.trim();
    const msg = $('#recover-msg');
    this.recovering = true;
    this.updateRecoverButton();
    setMsg(msg, `Recovering ${formatCount(ids.length)} file${ids.length === 1 ? '' : 's'}… Large files are read again in full, so this can take a while.`, 'busy');
    try {
      const r = await api.post('/api/recover', { file_ids: ids, custom_path: dest }, { timeoutMs: LONG_REQUEST_MS });
      if (r.status === 'success') {
        msg.className = 'form-msg msg-ok';
        const out = String(r.output_dir ?? '');
        const copy = el('button', { type: 'button', class: 'btn btn-small btn-ghost' }, 'Copy path');
        copy.addEventListener('click', async () => {
          try {
            await navigator.clipboard.writeText(out);
            copy.textContent = 'Copied';
          } catch {
            copy.textContent = 'Select the path to copy it';
          }
        });
        msg.replaceChildren(el('p', {}, String(r.message ?? 'Done.')),
          el('p', {}, 'Saved in ', el('code', { class: 'output-dir' }, out), ' ', copy));
      } else {
        setMsg(msg, r.message || 'The recovery failed.', 'error');
      }
    } catch (err) {
      setMsg(msg, `${err.message} The destination may not be writable (no permission, or a file in the way). Files written before the problem stay in that folder.`, 'error');
    } finally {
      this.recovering = false;
      this.updateRecoverButton();
    }
  }

  // ---- sessions ----

  async exportSession() {
    const msg = $('#session-msg');
    setMsg(msg, 'Preparing the session file…', 'busy');
    try {
      const r = await api.get('/api/export-session', undefined, { timeoutMs: LONG_REQUEST_MS });
      if (r.status !== 'success' || !r.session) throw new EngineError(r.message || 'The engine gave no session.');
      const blob = new Blob([JSON.stringify(r.session)], { type: 'application/json' });
      const stamp = new Date().toISOString().slice(0, 16).replace(/[:T]/g, '-');
      const safeName = String(r.session.target_name || 'scan').replace(/[^A-Za-z0-9._-]+/g, '_').slice(0, 40);
      const name = `ravlen-session-${safeName}-${stamp}.json`;
      const a = el('a', { href: URL.createObjectURL(blob), download: name, hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 60000);
      setMsg(msg, `Session with ${formatCount(r.session.total_found ?? 0)} files saved as ${name}.`, 'ok');
    } catch (err) {
      setMsg(msg, err.message, 'error');
    }
  }

  async importSession(input) {
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    const msg = $('#session-msg');
    let files;
    try {
      const data = JSON.parse(await file.text());
      const session = data && typeof data === 'object' && data.session ? data.session : data;
      files = session && Array.isArray(session.files) ? session.files : null;
    } catch {
      files = null;
    }
    if (!files || files.some((f) => !f || typeof f !== 'object' || typeof f.filename !== 'string')) {
      setMsg(msg, `${file.name} is not a session file saved by this program.`, 'error');
      return;
    }
    setMsg(msg, `Loading ${formatCount(files.length)} files…`, 'busy');
    try {
      const r = await api.post('/api/load-session', { files }, { timeoutMs: LONG_REQUEST_MS });
      if (r.status !== 'success') throw new EngineError(r.message || 'The session was not loaded.');
      this.preview.clear();
      this.store.reset();
      this.results.resetView();
      this.lastStatusText = '';
      this.mode = '';
      $('#sector-note').hidden = true;
      this.setState('idle');
      await this.resync();
      setMsg(msg, r.message, 'ok');
    } catch (err) {
      setMsg(msg, err.message, 'error');
    }
  }

  // ---- exclusions ----

  // The fields are refilled from the engine only while they still show what the page last put
  // there: anything typed before the answer arrives (even before the opening of the section was
  // handled) is kept, and an answer overtaken by a save is dropped.
  async loadIgnoreList() {
    const generation = this.ignoreGeneration;
    try {
      const r = await api.get('/api/ignore-list');
      if (generation === this.ignoreGeneration && this.ignoreTyped() === this.ignoreShown) this.fillIgnore(r.rules || {});
    } catch (err) {
      setMsg($('#ignore-msg'), err.message, 'error');
    }
  }

  ignoreTyped() {
    return `${$('#ignore-paths').value}\0${$('#ignore-exts').value}`;
  }

  fillIgnore(rules) {
    $('#ignore-paths').value = (rules.path_substrings || []).join('\n');
    $('#ignore-exts').value = (rules.extensions || []).join('\n');
    this.ignoreShown = this.ignoreTyped();
  }

  async saveIgnoreList() {
    this.ignoreGeneration += 1;
    const lines = (id) => $(id).value.split('\n').map((s) => s.trim()).filter(Boolean);
    const msg = $('#ignore-msg');
    try {
      const r = await api.post('/api/ignore-list', {
        path_substrings: lines('#ignore-paths'), extensions: lines('#ignore-exts'),
      });
      if (r.status !== 'success') throw new EngineError(r.message || 'Not saved.');
      const rules = r.rules || {};
      this.fillIgnore(rules);
      const p = rules.path_substrings || [];
      const x = rules.extensions || [];
      setMsg(msg, `Saved. Skipping ${p.length} path piece${p.length === 1 ? '' : 's'}${p.length ? ` (${p.join(', ')})` : ''} and ${x.length} extension${x.length === 1 ? '' : 's'}${x.length ? ` (${x.map((e) => `.${e}`).join(', ')})` : ''}.`, 'ok');
    } catch (err) {
      setMsg(msg, err.message, 'error');
    }
  }
}
