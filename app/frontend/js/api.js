// Client for the engine's JSON API and its two event streams.

import { onNextFrame } from './format.js';

const ENGINE_ORIGIN = 'http://127.0.0.1:8080';

// Served by the engine: same origin. Opened as a local file by the window: talk to the engine
// on its fixed address (it trusts the "null" and "file://" origins).
export const BASE = location.protocol === 'http:' || location.protocol === 'https:' ? '' : ENGINE_ORIGIN;

export function url(path, params) {
  const q = params ? `?${new URLSearchParams(params)}` : '';
  return `${BASE}${path}${q}`;
}

// Thrown when no JSON answer came back: the engine is not reachable, closed the connection,
// timed out, or does not know the route.
export class EngineError extends Error {
  constructor(message, httpStatus = 0) {
    super(message);
    this.httpStatus = httpStatus;
  }
}

export const TOKEN_MISSING_TEXT = 'This page was opened without the engine\'s access token: open it through the link '
  + 'that the program printed (http://127.0.0.1:8080/?token=...) or through the program\'s window.';

// The engine refuses every API call of a page that came without its token (401); the page says
// once, at its top, how to open it properly instead of failing silently.
function showTokenMissing() {
  if (document.getElementById('token-missing')) return;
  const note = document.createElement('div');
  note.id = 'token-missing';
  note.setAttribute('role', 'alert');
  note.textContent = TOKEN_MISSING_TEXT;
  document.body.prepend(note);
}

async function request(method, path, { body, params, timeoutMs = 20000 } = {}) {
  const ctl = new AbortController();
  const timer = timeoutMs ? setTimeout(() => ctl.abort(), timeoutMs) : 0;
  let res;
  try {
    res = await fetch(url(path, params), {
      method,
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: ctl.signal,
      cache: 'no-store',
    });
  } catch (err) {
    throw new EngineError(ctl.signal.aborted ? 'The engine did not answer in time.'
      : 'The engine could not be reached.');
  } finally {
    clearTimeout(timer);
  }
  if (res.status === 401) {
    showTokenMissing();
    throw new EngineError(TOKEN_MISSING_TEXT, 401);
  }
  let text;
  try {
    text = await res.text();
  } catch {
    throw new EngineError('The engine closed the connection before answering.', res.status);
  }
  let data;
  try {
    data = JSON.parse(text);
  } catch {
    throw new EngineError(res.status === 404 ? `This engine does not offer ${path}.`
      : `Unexpected answer from the engine (HTTP ${res.status}).`, res.status);
  }
  if (data === null || typeof data !== 'object') {
    throw new EngineError(`Unexpected answer from the engine (HTTP ${res.status}).`, res.status);
  }
  Object.defineProperty(data, 'httpStatus', { value: res.status, enumerable: false });
  return data;
}

export const api = {
  get: (path, params, opts = {}) => request('GET', path, { ...opts, params }),
  post: (path, body = {}, opts = {}) => request('POST', path, { ...opts, body }),
};

// One server-sent event stream, read with fetch so that the page decides when to parse: a scan
// can send tens of thousands of events a second, and an EventSource would hand each to the page
// as a task of its own and starve drawing. Here the bytes are only collected as they arrive;
// events are parsed and handed to `onEvents` once per frame, within a time budget, so the page
// keeps drawing and catches up after a burst. `onState` gets true when connected and false when
// the connection dropped; a dropped or refused stream is opened again after a pause.
const FRAME_BUDGET_MS = 8;
const RETRY_MS = [1000, 2000, 5000];

export class EventStream {
  constructor(path, { onEvents, onState, markArrival }) {
    this.path = path;
    this.onEvents = onEvents;
    this.onState = onState || (() => {});
    this.markArrival = markArrival || null; // event type whose arrival is marked for timing
    this.chunks = [];  // text received and not looked at yet, in arrival order
    this.cur = '';     // text being parsed, from this.pos on
    this.pos = 0;
    this.connected = false;
    this.ctl = null;
    this.retryTimer = 0;
    this.failures = 0;
    this.frameQueued = false;
  }

  open() {
    this.close();
    const ctl = new AbortController();
    this.ctl = ctl;
    this.run(ctl).catch(() => {}).finally(() => {
      if (this.ctl !== ctl) return;
      if (this.connected) {
        this.connected = false;
        this.onState(false);
      }
      this.failures += 1;
      this.retryTimer = setTimeout(() => this.open(), RETRY_MS[Math.min(this.failures, RETRY_MS.length) - 1]);
    });
  }

  async run(ctl) {
    const res = await fetch(url(this.path), {
      signal: ctl.signal, cache: 'no-store', headers: { Accept: 'text/event-stream' },
    });
    if (res.status === 401) showTokenMissing();
    if (!res.ok || !res.body) throw new EngineError(`Stream answered HTTP ${res.status}`, res.status);
    this.connected = true;
    this.failures = 0;
    this.onState(true);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const mark = this.markArrival ? `"${this.markArrival}"` : null;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      const text = decoder.decode(value, { stream: true });
      if (mark && text.includes(mark)) performance.mark(`ravlen:${this.markArrival}`);
      this.chunks.push(text);
      this.schedule();
    }
  }

  schedule() {
    if (this.frameQueued) return;
    this.frameQueued = true;
    onNextFrame(() => {
      this.frameQueued = false;
      this.drain();
    });
  }

  // The next whole frame of the stream, or null when none has arrived completely. Text is taken
  // chunk by chunk, so a large backlog is never copied as a whole.
  nextFrame() {
    for (;;) {
      const end = this.cur.indexOf('\n\n', this.pos);
      if (end >= 0) {
        const frame = this.cur.slice(this.pos, end);
        this.pos = end + 2;
        return frame;
      }
      if (!this.chunks.length) return null;
      this.cur = this.cur.slice(this.pos) + this.chunks.shift();
      this.pos = 0;
    }
  }

  // Parses events and hands them over in slices until the frame's budget is spent; what is left
  // waits for the next frame.
  drain() {
    const start = performance.now();
    let more = true;
    while (more && performance.now() - start < FRAME_BUDGET_MS) {
      const batch = [];
      while (batch.length < 200) {
        const frame = this.nextFrame();
        if (frame === null) { more = false; break; }
        const ev = parseFrame(frame);
        if (ev) batch.push(ev);
      }
      if (batch.length) this.onEvents(batch);
    }
    if (more) this.schedule();
  }

  close() {
    clearTimeout(this.retryTimer);
    if (this.ctl) this.ctl.abort();
    this.ctl = null;
    this.chunks = [];
    this.cur = '';
    this.pos = 0;
    this.connected = false;
  }
}

// One frame of the stream: "data:" lines carry the JSON event; comments (keep-alives) and other
// fields are passed over.
function parseFrame(frame) {
  let data = '';
  for (const raw of frame.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line.startsWith('data:')) data += (data ? '\n' : '') + line.slice(line[5] === ' ' ? 6 : 5);
  }
  if (!data) return null;
  try {
    const ev = JSON.parse(data);
    return ev && typeof ev.type === 'string' ? ev : null;
  } catch {
    return null;
  }
}
