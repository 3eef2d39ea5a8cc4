// Small shared helpers: number and size formatting, file categories, health levels, DOM shortcuts.

const GB = 1e9;

export function formatCount(n) {
  return Number(n || 0).toLocaleString('en-US');
}

// Sizes shown to the user: decimal units, the way drive makers print them on the box.
export function formatSize(bytes) {
  const b = Number(bytes) || 0;
  if (b < 1000) return `${b} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB'];
  let v = b;
  let i = -1;
  do { v /= 1000; i += 1; } while (v >= 1000 && i < units.length - 1);
  return `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

// Decimal gigabytes, as drive makers count; an amount too small to show that way (a small test
// range, a tiny stick) is shown in smaller units rather than as 0.0 GB.
export function formatGB(bytes, digits = 1) {
  const b = Number(bytes) || 0;
  if (b > 0 && b < GB * 10 ** -digits) return formatSize(b);
  return `${(b / GB).toLocaleString('en-US', {
    minimumFractionDigits: digits, maximumFractionDigits: digits })} GB`;
}

export function formatBytesExact(bytes) {
  return `${formatCount(bytes)} bytes`;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h) return `${h} h ${String(m).padStart(2, '0')} min`;
  if (m) return `${m} min ${String(r).padStart(2, '0')} s`;
  return `${r} s`;
}

export function formatOffset(offset) {
  const n = Number(offset);
  if (!Number.isFinite(n)) return '';
  return `0x${n.toString(16).toUpperCase()} (${formatCount(n)})`;
}

// File categories by extension. Folder-walk and carved records carry their own category; records
// read from FAT, exFAT and NTFS metadata do not, so the page derives it from the name the same way.
export const CATEGORIES = ['Images', 'Videos', 'Audio', 'Documents', 'Spreadsheets', 'Presentations',
  'Archives', 'Databases', 'Code', 'Folder'];

const EXTENSIONS = {
  Audio: 'mp3 wav flac m4a ogg aiff wma aac',
  Images: 'jpg jpeg png gif heic bmp tiff tif webp raw cr2 nef orf arw psd svg',
  Videos: 'mp4 mov avi mkv wmv m4v flv mpg mpeg webm prproj aep',
  Spreadsheets: 'xls xlsx csv numbers ods',
  Presentations: 'ppt pptx key odp',
  Databases: 'db sqlite sqlite3 sql mdb accdb',
  Archives: 'zip tar gz rar 7z tgz bz2 dmg iso',
  Code: 'py js ts jsx tsx java c cpp h go rb php sh json xml yaml yml css swift',
};
const EXT_TO_CATEGORY = new Map();
for (const [cat, list] of Object.entries(EXTENSIONS)) {
  for (const ext of list.split(' ')) EXT_TO_CATEGORY.set(ext, cat);
}

export function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function categoryOf(record) {
  if (record.category) return record.category;
  if (record.is_dir) return 'Folder';
  return EXT_TO_CATEGORY.get(extensionOf(String(record.filename || ''))) || 'Documents';
}

export const CATEGORY_ICONS = {
  Images: '🖼️', Videos: '🎬', Audio: '🎵', Documents: '📄', Spreadsheets: '📊',
  Presentations: '📽️', Archives: '🗜️', Databases: '🗄️', Code: '🧩', Folder: '📁',
};

// Health labels differ by how a file was found; the page groups them into four levels that the
// user can filter and sort by. Lower rank = better chance of getting the file back whole.
export const HEALTH_LEVELS = [
  { key: 'good', label: 'Good', hint: 'intact or fully recoverable' },
  { key: 'likely', label: 'Likely', hint: 'structure checks mostly passed' },
  { key: 'partial', label: 'Partial', hint: 'only part of the file looks right' },
  { key: 'poor', label: 'Poor', hint: 'name or signature only; contents doubtful' },
];

const HEALTH_RANK = new Map([
  ['100% Recoverable', 0], ['Intact File', 0], ['Intact', 0], ['100% Intact', 0],
  ['Verified Intact', 0], ['Likely Recoverable', 1], ['Partially Recoverable', 2],
  ['Metadata Only', 3], ['Signature Only — Unverified', 3],
]);

export function healthRank(health) {
  if (HEALTH_RANK.has(health)) return HEALTH_RANK.get(health);
  const h = String(health || '').toLowerCase();
  if (h.includes('intact') || h.includes('100%')) return 0;
  if (h.includes('likely')) return 1;
  if (h.includes('partial')) return 2;
  return 3;
}

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : String(c));
  }
  return node;
}

export const $ = (sel, root = document) => root.querySelector(sel);

// Messages from the engine separate paragraphs with an empty line; keep them as paragraphs and
// keep single line breaks inside one.
export function renderMessage(container, text) {
  container.replaceChildren();
  for (const para of String(text || '').split(/\n\s*\n/)) {
    const lines = para.split('\n');
    const p = el('p');
    lines.forEach((line, i) => {
      if (i) p.append(el('br'));
      // A command to type is shown as code, so it reads and copies exactly.
      const cmd = line.match(/^(👉\s*)(.+)$/u);
      if (cmd) p.append(cmd[1], el('code', { class: 'command' }, cmd[2]));
      else p.append(line);
    });
    container.append(p);
  }
}

// Runs fn once: at the next animation frame, or after `ms` at the latest. A web view that draws
// no frames (a hidden or minimised window, or WebKitGTK on a display without frame timing) calls
// no animation-frame callbacks at all, and the page must go on updating there too.
export function onNextFrame(fn, ms = 100) {
  let pending = true;
  const run = () => {
    if (!pending) return;
    pending = false;
    fn();
  };
  requestAnimationFrame(run);
  setTimeout(run, ms);
}

export function debounce(fn, ms) {
  let t = 0;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}
