// Preview of one found file: the picture or the player where the bytes allow, the first bytes as a
// hex dump, and every field that helps judge whether the file will come back whole.

import { api, url } from './api.js';
import { $, el, formatSize, formatCount, formatOffset, categoryOf, healthRank, extensionOf } from './format.js';

const TEXT_EXTENSIONS = new Set(['txt', 'csv', 'log', 'md', 'json', 'xml', 'html', 'htm', 'ini', 'cfg',
  'yaml', 'yml', 'rtf', 'tsv', 'srt']);
const TEXT_PREVIEW_BYTES = 4096;
const HEALTH_WORDS = [
  'Looks complete: good chance of getting it back whole.',
  'Most checks passed: it will probably open.',
  'Only part of the file checks out: it may open damaged.',
  'Only the name or the start of the file is known: contents are doubtful.',
];

export class PreviewPanel {
  constructor({ isSelected, setSelected }) {
    this.body = $('#preview-body');
    this.isSelected = isSelected;
    this.setSelected = setSelected;
    this.token = 0;
    this.currentId = -1;
  }

  clear() {
    this.token += 1;
    this.currentId = -1;
    this.body.replaceChildren(el('p', { class: 'muted' }, 'Select a file to see what was found.'));
  }

  async show(fileId) {
    const token = ++this.token;
    this.currentId = fileId;
    this.body.setAttribute('aria-busy', 'true');
    let r;
    try {
      r = await api.get('/api/preview', { file_id: fileId });
    } catch (err) {
      if (token === this.token) this.showError(err.message);
      return;
    } finally {
      if (token === this.token) this.body.removeAttribute('aria-busy');
    }
    if (token !== this.token) return;
    if (r.status !== 'success') {
      this.showError(r.message === 'File not found'
        ? 'This file is no longer in the list (a new scan or a loaded session replaced it).'
        : r.message || 'The preview failed.');
      return;
    }
    this.render(fileId, r);
  }

  showError(text) {
    this.body.replaceChildren(el('p', { class: 'form-msg msg-error' }, text));
  }

  render(fileId, r) {
    const f = r.file || {};
    const name = String(f.filename ?? '');
    const rank = healthRank(f.health);
    const src = url('/api/preview-stream', { file_id: fileId });
    const parts = [];

    parts.push(el('div', { class: 'preview-title' },
      el('h3', { class: 'preview-name', title: name }, name || '(no name)'),
      f.is_deleted ? el('span', { class: 'tag tag-del' }, 'deleted') : null));

    const hex = el('pre', { class: 'hexdump', tabindex: '0', 'aria-label': 'First bytes in hexadecimal' }, String(r.hex_dump ?? ''));
    const hexBlock = el('details', { class: 'hex-block' }, el('summary', {}, 'First bytes (hex)'), hex);
    const media = el('div', { class: 'preview-media' });
    if (r.preview_type === 'image') {
      const img = el('img', { src, alt: `Preview of ${name}`, decoding: 'async' });
      img.addEventListener('error', () => {
        media.replaceChildren(el('p', { class: 'muted small' },
          'The picture cannot be drawn from the bytes the scan kept. That alone does not mean it is lost: recovery reads the whole file again.'));
        hexBlock.open = true;
      });
      media.append(img);
    } else if (r.preview_type === 'audio') {
      media.append(el('audio', { controls: true, preload: 'metadata', src, 'aria-label': `Play ${name}` }));
    } else if (TEXT_EXTENSIONS.has(extensionOf(name))) {
      const pre = el('pre', { class: 'text-preview', tabindex: '0', 'aria-label': 'Start of the text' });
      media.append(pre);
      this.loadText(src, pre, this.token);
    } else {
      media.hidden = true;
    }
    parts.push(media);

    if (f.source_path && Number(f.size) > TEXT_PREVIEW_BYTES && (r.preview_type === 'image' || r.preview_type === 'audio')) {
      parts.push(el('p', { class: 'muted small' },
        `The preview uses the first ${formatSize(TEXT_PREVIEW_BYTES)} kept by the scan; recovery reads all ${formatSize(f.size)}.`));
    }

    const selBox = el('input', { type: 'checkbox', id: 'preview-select' });
    selBox.checked = this.isSelected(fileId);
    selBox.addEventListener('change', () => this.setSelected(fileId, selBox.checked));
    parts.push(el('label', { class: 'check preview-select' }, selBox, ' Select for recovery'));

    parts.push(el('p', { class: `health-note h-text-${rank}` }, el('span', { class: `badge h-${['good', 'likely', 'partial', 'poor'][rank]}` }, String(f.health ?? 'Unknown')), ' ', HEALTH_WORDS[rank]));

    const dl = el('dl', { class: 'fields' });
    const add = (label, value, cls) => {
      if (value === undefined || value === null || value === '') return;
      dl.append(el('dt', {}, label), el('dd', { class: cls }, String(value)));
    };
    add('Path', f.path, 'mono');
    add('Size', `${formatSize(f.size)} (${formatCount(f.size)} bytes)`);
    add('Type', f.is_dir ? 'Folder' : categoryOf(f));
    if (typeof f.confidence === 'number') add('Confidence', `${f.confidence} / 100`);
    add('Found by', f.recovery_method);
    if (f.byte_offset !== undefined) add('Offset', formatOffset(f.byte_offset), 'mono');
    add('Modified', f.modified);
    add('Deleted', f.is_deleted ? 'yes' : 'no');
    add('Original file', f.real_path, 'mono');
    add('Read from', f.source_path, 'mono');
    if (f.start_cluster !== undefined) add('First cluster', formatCount(f.start_cluster));
    add('File id', String(r.file_id ?? fileId));
    parts.push(dl);

    hexBlock.open = r.preview_type !== 'image' && r.preview_type !== 'audio';
    parts.push(hexBlock);

    this.body.replaceChildren(...parts);
  }

  // Shows the start of a text file; reads no more than a few kilobytes even when the file is large.
  async loadText(src, pre, token) {
    try {
      const res = await fetch(src);
      if (!res.ok || !res.body) throw new Error();
      const reader = res.body.getReader();
      const chunks = [];
      let got = 0;
      while (got < TEXT_PREVIEW_BYTES) {
        const { done, value } = await reader.read();
        if (done) break;
        chunks.push(value);
        got += value.length;
      }
      reader.cancel().catch(() => {});
      if (token !== this.token) return;
      const bytes = new Uint8Array(Math.min(got, TEXT_PREVIEW_BYTES));
      let at = 0;
      for (const c of chunks) {
        const take = Math.min(c.length, bytes.length - at);
        bytes.set(c.subarray(0, take), at);
        at += take;
      }
      const text = new TextDecoder('utf-8', { fatal: false }).decode(bytes);
      pre.textContent = text || '(empty)';
      if (got >= TEXT_PREVIEW_BYTES) pre.append(el('span', { class: 'muted' }, '\n…'));
    } catch {
      if (token === this.token) pre.textContent = '(the text could not be read)';
    }
  }

  refreshSelection(fileId) {
    const box = $('#preview-select');
    if (box && fileId === this.currentId) box.checked = this.isSelected(fileId);
  }
}
