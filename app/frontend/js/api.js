// Client for the engine's JSON API and its two event streams.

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

// One event stream with automatic reconnection. `onEvent` gets each parsed event object;
// `onState` gets true when connected and false when the connection dropped.
export class EventStream {
  constructor(path, { onEvent, onState }) {
    this.path = path;
    this.onEvent = onEvent;
    this.onState = onState || (() => {});
    this.source = null;
    this.retry = 0;
    this.connected = false;
  }

  open() {
    this.close();
    const src = new EventSource(url(this.path));
    this.source = src;
    src.onopen = () => {
      this.connected = true;
      this.onState(true);
    };
    src.onmessage = (e) => {
      let ev;
      try {
        ev = JSON.parse(e.data);
      } catch {
        return;
      }
      if (ev && typeof ev.type === 'string') this.onEvent(ev);
    };
    src.onerror = () => {
      if (this.connected) {
        this.connected = false;
        this.onState(false);
      }
      // The browser retries a dropped stream by itself; a refused one (CLOSED) is retried here.
      if (src.readyState === EventSource.CLOSED && this.source === src) {
        clearTimeout(this.retry);
        this.retry = setTimeout(() => this.open(), 2000);
      }
    };
  }

  close() {
    clearTimeout(this.retry);
    if (this.source) {
      this.source.onopen = this.source.onmessage = this.source.onerror = null;
      this.source.close();
      this.source = null;
    }
    this.connected = false;
  }
}
