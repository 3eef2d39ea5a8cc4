// The found-file list: a compact store of records by file id, filters, sorting, selection, and a
// virtual list that only builds the rows in sight, so 100,000 records scroll as smoothly as ten.

import {
  $, el, formatCount, formatSize, categoryOf, healthRank, CATEGORIES, CATEGORY_ICONS,
  HEALTH_LEVELS, debounce, onNextFrame,
} from './format.js';

const ROW_HEIGHT = 34;
const OVERSCAN = 6;
const MERGE_INTERVAL_MS = 400;

// Repeated texts (health labels, categories, methods, folders) are kept once.
class Interner {
  constructor() { this.map = new Map(); }
  get(s) {
    let v = this.map.get(s);
    if (v === undefined) { this.map.set(s, s); v = s; }
    return v;
  }
}

// What the list needs of one record; the full record is fetched by the preview when asked for.
class Row {
  constructor(id, name, folder, size, deleted, health, category, confidence, carved, volume) {
    this.id = id;
    this.name = name;
    this.lower = name.toLowerCase();
    this.folder = folder;
    this.volume = volume;  // the partition's label ("Partition 2 · NTFS · 64 GB"), '' for a bare volume
    this.size = size;
    this.deleted = deleted;
    this.health = health;
    this.rank = healthRank(health);
    this.category = category;
    this.confidence = confidence;
    this.carved = carved;
  }
}

export class ResultsStore {
  constructor() {
    this.interner = new Interner();
    this.rows = [];
    this.selected = new Uint8Array(0);
    this.selectedCount = 0;
    this.generation = 0;
    this.volumes = [];  // partition labels in the order first seen
  }

  reset() {
    this.rows = [];
    this.selected = new Uint8Array(0);
    this.selectedCount = 0;
    this.interner = new Interner();
    this.volumes = [];
    this.generation += 1;
  }

  get length() { return this.rows.length; }

  // Adds the record at its file id. Returns false when the id leaves a gap (an event was missed).
  put(id, rec) {
    if (id > this.rows.length) return false;
    const it = this.interner;
    const name = String(rec.filename ?? '');
    const path = String(rec.path ?? '');
    const cut = path.lastIndexOf('/');
    const folder = it.get(cut > 0 ? path.slice(0, cut) : '/');
    const conf = typeof rec.confidence === 'number' ? rec.confidence : -1;
    const volume = typeof rec.volume_label === 'string' ? it.get(rec.volume_label) : '';
    if (volume && !this.volumes.includes(volume)) this.volumes.push(volume);
    this.rows[id] = new Row(id, name, folder, Number(rec.size) || 0, rec.is_deleted === true,
      it.get(String(rec.health ?? 'Unknown')), it.get(categoryOf(rec)), conf,
      typeof rec.recovery_method === 'string' && rec.recovery_method.startsWith('Sector Carver'), volume);
    if (this.selected.length < this.rows.length) {
      const grown = new Uint8Array(Math.max(1024, this.rows.length * 2));
      grown.set(this.selected);
      this.selected = grown;
    }
    return true;
  }

  setSelected(id, on) {
    if (id < 0 || id >= this.rows.length) return;
    const was = this.selected[id] === 1;
    if (was === on) return;
    this.selected[id] = on ? 1 : 0;
    this.selectedCount += on ? 1 : -1;
  }

  selectedIds() {
    const ids = [];
    for (let i = 0; i < this.rows.length; i += 1) if (this.selected[i]) ids.push(i);
    return ids;
  }
}

// Each sort compares its own key, in the chosen direction; equal keys keep the order found.
const byName = (a, b) => (a.lower < b.lower ? -1 : a.lower > b.lower ? 1 : 0);
const COMPARATORS = {
  name: byName,
  size: (a, b) => a.size - b.size,
  health: (a, b) => a.rank - b.rank,
  confidence: (a, b) => a.confidence - b.confidence,
};
// Within one health level, names in alphabetical order whichever way the levels run.
const SECOND_KEYS = { health: byName };
const DEFAULT_DIR = { found: 1, name: 1, size: -1, health: 1, confidence: -1 };

const HEALTH_CLASS = ['h-good', 'h-likely', 'h-partial', 'h-poor'];

export class ResultsView {
  constructor(store, { onActivate, onSelectionChange }) {
    this.store = store;
    this.onActivate = onActivate;
    this.onSelectionChange = onSelectionChange;
    this.filter = { q: '', category: '', health: -1, deletedOnly: false, volume: '' };
    this.sortKey = 'found';
    this.sortDir = 1;
    this.view = [];            // row ids in display order
    this.scanned = 0;          // store rows already considered for the view
    this.tail = [];            // matching rows not merged into a sorted view yet
    this.mergeTimer = 0;
    this.lastMerge = 0;
    this.cursor = -1;          // position in view of the keyboard cursor
    this.anchor = -1;          // file id where a shift-click range starts
    this.activeId = -1;        // file id shown in the preview
    this.selectionVersion = 0;
    this.renderQueued = false;

    this.list = $('#list');
    this.sizer = this.list.querySelector('.list-sizer');
    this.pool = [];
    this.buildControls();
    this.bindList();
    new ResizeObserver(() => this.queueRender()).observe(this.list);
  }

  buildControls() {
    const cat = $('#flt-category');
    cat.append(el('option', { value: '' }, 'All types'));
    for (const c of CATEGORIES) cat.append(el('option', { value: c }, c));
    const health = $('#flt-health');
    health.append(el('option', { value: '-1' }, 'Any'));
    HEALTH_LEVELS.forEach((h, i) => health.append(el('option', { value: String(i), title: h.hint }, h.label)));

    const refilter = () => this.refresh();
    $('#flt-name').addEventListener('input', debounce(() => {
      this.filter.q = $('#flt-name').value.trim().toLowerCase();
      refilter();
    }, 120));
    cat.addEventListener('change', () => { this.filter.category = cat.value; refilter(); });
    health.addEventListener('change', () => { this.filter.health = Number(health.value); refilter(); });
    $('#flt-deleted').addEventListener('change', (e) => { this.filter.deletedOnly = e.target.checked; refilter(); });
    $('#flt-volume').addEventListener('change', (e) => { this.filter.volume = e.target.value; refilter(); });
    $('#sort-key').addEventListener('change', (e) => this.setSort(e.target.value));
    $('#sort-dir').addEventListener('click', () => this.setSort(this.sortKey, -this.sortDir));
    for (const b of document.querySelectorAll('.list-header [data-sort]')) {
      b.addEventListener('click', () => {
        const key = b.dataset.sort;
        this.setSort(key, key === this.sortKey ? -this.sortDir : DEFAULT_DIR[key]);
      });
    }
    $('#btn-select-all').addEventListener('click', () => this.selectAllShown());
    $('#btn-select-none').addEventListener('click', () => this.clearSelection());
  }

  setSort(key, dir = DEFAULT_DIR[key]) {
    this.sortKey = key;
    this.sortDir = dir;
    $('#sort-key').value = key;
    const dirBtn = $('#sort-dir');
    dirBtn.textContent = dir > 0 ? '↑' : '↓';
    dirBtn.setAttribute('aria-label', dir > 0 ? 'Sort ascending (press for descending)' : 'Sort descending (press for ascending)');
    for (const b of document.querySelectorAll('.list-header [data-sort]')) {
      b.classList.toggle('sorted', b.dataset.sort === key);
      b.dataset.dir = dir > 0 ? 'asc' : 'desc';
    }
    this.refresh();
  }

  matches(r) {
    const f = this.filter;
    if (f.category && r.category !== f.category) return false;
    if (f.deletedOnly && !r.deleted) return false;
    if (f.health >= 0 && r.rank !== f.health) return false;
    if (f.volume && r.volume !== f.volume) return false;
    if (f.q) {
      if (f.q.includes('/')) return `${r.folder}/${r.lower}`.toLowerCase().includes(f.q);
      if (!r.lower.includes(f.q)) return false;
    }
    return true;
  }

  comparator() {
    const cmp = COMPARATORS[this.sortKey];
    if (!cmp) return null;
    const rows = this.store.rows;
    const dir = this.sortDir;
    const second = SECOND_KEYS[this.sortKey] || (() => 0);
    return (a, b) => dir * cmp(rows[a], rows[b]) || second(rows[a], rows[b]) || a - b;
  }

  // Rebuilds the view from every row (filters or sort changed, or the list was replaced).
  refresh() {
    const rows = this.store.rows;
    const keepId = this.cursor >= 0 ? this.view[this.cursor] : -1;
    const view = [];
    for (let i = 0; i < rows.length; i += 1) if (rows[i] && this.matches(rows[i])) view.push(i);
    const cmp = this.comparator();
    if (cmp) view.sort(cmp);
    else if (this.sortDir < 0) view.reverse();
    this.view = view;
    this.scanned = rows.length;
    this.tail = [];
    this.cursor = keepId >= 0 ? view.indexOf(keepId) : -1;
    this.afterViewChange();
  }

  // Takes rows added to the store since the last call into the view.
  appendNew(force = false) {
    const rows = this.store.rows;
    const fresh = [];
    for (let i = this.scanned; i < rows.length; i += 1) if (this.matches(rows[i])) fresh.push(i);
    this.scanned = rows.length;
    if (!this.comparator() && this.sortDir > 0) {
      for (const id of fresh) this.view.push(id);
      this.afterViewChange();
      return;
    }
    for (const id of fresh) this.tail.push(id);
    const now = performance.now();
    if (force || now - this.lastMerge >= MERGE_INTERVAL_MS) {
      this.mergeTail();
    } else if (!this.mergeTimer) {
      this.mergeTimer = setTimeout(() => this.mergeTail(), MERGE_INTERVAL_MS - (now - this.lastMerge));
    }
    this.updateCounts();
  }

  // Sorted views take new rows in batches: sort the batch, then merge it in one pass.
  mergeTail() {
    clearTimeout(this.mergeTimer);
    this.mergeTimer = 0;
    this.lastMerge = performance.now();
    if (!this.tail.length) return;
    const cmp = this.comparator() || ((a, b) => this.sortDir * (a - b));
    const batch = this.tail.sort(cmp);
    this.tail = [];
    const old = this.view;
    const keepId = this.cursor >= 0 ? old[this.cursor] : -1;
    const merged = new Array(old.length + batch.length);
    let i = 0; let j = 0; let k = 0;
    while (i < old.length && j < batch.length) merged[k++] = cmp(old[i], batch[j]) <= 0 ? old[i++] : batch[j++];
    while (i < old.length) merged[k++] = old[i++];
    while (j < batch.length) merged[k++] = batch[j++];
    this.view = merged;
    if (keepId >= 0) this.cursor = merged.indexOf(keepId);
    this.afterViewChange();
  }

  flush() {
    this.appendNew(true);
    this.mergeTail();
  }

  // The volume filter lists the partitions seen so far; it shows only once records carry one.
  syncVolumes() {
    const select = $('#flt-volume');
    const volumes = this.store.volumes;
    $('#flt-volume-field').hidden = volumes.length === 0;
    if (select.options.length === volumes.length + 1) return;
    const chosen = this.filter.volume;
    select.replaceChildren(el('option', { value: '' }, 'All volumes'),
      ...volumes.map((v) => el('option', { value: v }, v)));
    select.value = volumes.includes(chosen) ? chosen : '';
    if (select.value !== chosen) this.filter.volume = '';
  }

  afterViewChange() {
    this.syncVolumes();
    this.sizer.style.height = `${this.view.length * ROW_HEIGHT}px`;
    this.updateCounts();
    this.queueRender();
  }

  updateCounts() {
    const total = this.store.length;
    const shown = this.view.length;
    $('#results-count').textContent = total === 0 ? ''
      : shown === total ? `${formatCount(total)} files` : `${formatCount(shown)} shown of ${formatCount(total)}`;
    $('#list-empty').hidden = shown > 0;
    $('#list-empty').textContent = total === 0
      ? 'Nothing found yet: choose where the lost files were on the left, then press Start scan.'
      : 'No file matches these filters.';
  }

  // ---- selection ----

  toggle(id) {
    this.store.setSelected(id, !this.store.selected[id]);
    this.selectionChanged();
  }

  selectRange(fromId, toId) {
    const a = this.view.indexOf(fromId);
    const b = this.view.indexOf(toId);
    if (a < 0 || b < 0) { this.toggle(toId); return; }
    for (let p = Math.min(a, b); p <= Math.max(a, b); p += 1) this.store.setSelected(this.view[p], true);
    this.selectionChanged();
  }

  selectAllShown() {
    this.flush();
    for (const id of this.view) this.store.setSelected(id, true);
    this.selectionChanged();
  }

  clearSelection() {
    this.store.selected.fill(0);
    this.store.selectedCount = 0;
    this.selectionChanged();
  }

  selectionChanged() {
    this.selectionVersion += 1;
    const n = this.store.selectedCount;
    let bytes = 0;
    if (n) for (const r of this.store.rows) if (this.store.selected[r.id]) bytes += r.size;
    $('#selection-info').textContent = n ? `${formatCount(n)} selected · ${formatSize(bytes)}` : 'Nothing selected';
    this.queueRender();
    this.onSelectionChange(n);
  }

  // ---- rendering ----

  queueRender() {
    if (this.renderQueued) return;
    this.renderQueued = true;
    onNextFrame(() => {
      this.renderQueued = false;
      this.render();
    });
  }

  makeRow() {
    // The row itself is the selectable option; the box only shows its state and takes clicks.
    const check = el('span', { class: 'checkbox', 'aria-hidden': 'true' });
    const icon = el('span', { class: 'icon', 'aria-hidden': 'true' });
    const name = el('span', { class: 'name' });
    const tag = el('span', { class: 'tag tag-del' }, 'deleted');
    const node = el('div', { class: 'row', role: 'option' },
      el('span', { class: 'c-check' }, check),
      el('span', { class: 'c-name' }, icon, name, tag),
      el('span', { class: 'c-path' }),
      el('span', { class: 'c-size' }),
      el('span', { class: 'c-health' }, el('span', { class: 'badge' })),
      el('span', { class: 'c-conf' }));
    const slot = { node, check, icon, name, tag, id: -1, ver: -1, pos: -1 };
    node.id = `row-${this.pool.length}`;
    node.style.height = `${ROW_HEIGHT}px`;
    this.sizer.append(node);
    return slot;
  }

  render() {
    const height = this.list.clientHeight;
    if (!height) return;
    const first = Math.max(0, Math.floor(this.list.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(this.view.length, Math.ceil((this.list.scrollTop + height) / ROW_HEIGHT) + OVERSCAN);
    const need = last - first;
    while (this.pool.length < need) this.pool.push(this.makeRow());
    const rows = this.store.rows;
    const sel = this.store.selected;
    let activeNode = null;
    for (let k = 0; k < this.pool.length; k += 1) {
      const slot = this.pool[k];
      const pos = first + k;
      if (pos >= last) {
        if (slot.id !== -1) { slot.node.hidden = true; slot.id = -1; }
        continue;
      }
      const id = this.view[pos];
      const r = rows[id];
      if (slot.pos !== pos) {
        slot.node.style.transform = `translateY(${pos * ROW_HEIGHT}px)`;
        slot.pos = pos;
      }
      if (slot.id !== id) {
        slot.id = id;
        slot.node.hidden = false;
        slot.node.dataset.id = id;
        slot.icon.textContent = CATEGORY_ICONS[r.category] || '📄';
        slot.name.textContent = r.name || '(no name)';
        slot.name.title = r.name;
        slot.tag.hidden = !r.deleted;
        const cells = slot.node.children;
        const where = r.volume ? `${r.volume} \u203A ${r.folder}` : r.folder;
        cells[2].textContent = where;
        cells[2].title = where;
        cells[3].textContent = formatSize(r.size);
        const badge = cells[4].firstChild;
        badge.textContent = r.health;
        badge.className = `badge ${HEALTH_CLASS[r.rank]}`;
        cells[5].textContent = r.confidence >= 0 ? String(r.confidence) : '';
        slot.ver = -1;
      }
      const ver = this.selectionVersion * 4 + (id === this.activeId ? 2 : 0) + (pos === this.cursor ? 1 : 0);
      if (slot.ver !== ver) {
        const on = sel[id] === 1;
        slot.check.classList.toggle('on', on);
        slot.node.setAttribute('aria-selected', String(on));
        slot.node.classList.toggle('selected', on);
        slot.node.classList.toggle('active', id === this.activeId);
        slot.node.classList.toggle('cursor', pos === this.cursor);
        slot.ver = ver;
      }
      if (pos === this.cursor) activeNode = slot.node;
    }
    if (activeNode) this.list.setAttribute('aria-activedescendant', activeNode.id);
    else this.list.removeAttribute('aria-activedescendant');
  }

  // ---- interaction ----

  bindList() {
    this.list.addEventListener('scroll', () => this.queueRender(), { passive: true });
    this.list.addEventListener('click', (e) => {
      const node = e.target.closest('.row');
      if (!node) return;
      const id = Number(node.dataset.id);
      const pos = this.view.indexOf(id);
      if (e.target.closest('.c-check')) {
        if (e.shiftKey && this.anchor >= 0) this.selectRange(this.anchor, id);
        else this.toggle(id);
        this.anchor = id;
        this.cursor = pos;
        this.queueRender();
        return;
      }
      if (e.shiftKey && this.anchor >= 0) {
        this.selectRange(this.anchor, id);
      } else if (e.ctrlKey || e.metaKey) {
        this.toggle(id);
      }
      this.anchor = id;
      this.cursor = pos;
      this.activate(id);
    });
    this.list.addEventListener('keydown', (e) => this.onKey(e));
    this.list.addEventListener('focus', () => {
      if (this.cursor < 0 && this.view.length) { this.cursor = 0; this.queueRender(); }
    });
  }

  activate(id) {
    this.activeId = id;
    this.selectionVersion += 1;
    this.queueRender();
    this.onActivate(id);
  }

  onKey(e) {
    const n = this.view.length;
    if (!n) return;
    const page = Math.max(1, Math.floor(this.list.clientHeight / ROW_HEIGHT) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    let next = this.cursor;
    if (e.key in moves) next = Math.max(0, Math.min(n - 1, (this.cursor < 0 ? 0 : this.cursor) + moves[e.key]));
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = n - 1;
    else if (e.key === ' ' && this.cursor >= 0) {
      e.preventDefault();
      this.toggle(this.view[this.cursor]);
      return;
    } else if (e.key === 'Enter' && this.cursor >= 0) {
      e.preventDefault();
      this.activate(this.view[this.cursor]);
      return;
    } else if ((e.key === 'a' || e.key === 'A') && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      this.selectAllShown();
      return;
    } else return;
    e.preventDefault();
    if (e.shiftKey && this.cursor >= 0) {
      this.selectRange(this.view[this.cursor], this.view[next]);
    }
    this.cursor = next;
    this.scrollToPos(next);
    this.activateSoon(this.view[next]);
    this.queueRender();
  }

  activateSoon = debounce((id) => this.activate(id), 150);

  scrollToPos(pos) {
    const top = pos * ROW_HEIGHT;
    const h = this.list.clientHeight;
    if (top < this.list.scrollTop) this.list.scrollTop = top;
    else if (top + ROW_HEIGHT > this.list.scrollTop + h) this.list.scrollTop = top + ROW_HEIGHT - h;
  }

  // Called when the list was replaced (new scan, loaded session).
  resetView() {
    this.view = [];
    this.scanned = 0;
    this.tail = [];
    this.cursor = -1;
    this.anchor = -1;
    this.activeId = -1;
    this.list.scrollTop = 0;
    for (const slot of this.pool) { slot.id = -1; slot.node.hidden = true; }
    this.selectionChanged();
    this.afterViewChange();
  }
}
