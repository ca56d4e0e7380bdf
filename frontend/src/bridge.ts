// How the interface reaches the application: the only module that knows transports.
// Everything else calls `call(name, ...args)`, `on(event, handler)` and `thumbUrl(path)`.
//
// Under the loopback web shell each method is `POST /api/<Method>` with the arguments
// as a JSON array and the per-run token as a Bearer header; 200 carries the JSON result,
// 400 carries {"error": "<text>"}, and the failure's text is what the caller gets. Events
// arrive on one stream at `/api/events`, read with `fetch` so that it carries the token
// too. Thumbnails are plain images under `/t/<thumbnail secret>/`, a second secret that
// opens nothing but thumbnails. Both secrets come in the link's fragment, which the
// browser never sends to any server; the page keeps them in memory and in this tab's
// session storage, so a reload still works. Nothing rides in a cookie: a browser sends
// cookies to every port of 127.0.0.1, whoever listens there.
//
// In the desktop window each call is a message to the web view's "quaylark" handler,
// answered through a promise, events come through `window.__quaylarkEvent`, and
// thumbnails come over the window's own scheme with no secret. A test may set
// `window.__quaylarkTransport` instead.

export type Handler = (payload: any) => void;

export interface Transport {
  call(name: string, args: unknown[]): Promise<unknown>;
  /** Subscribes to one named event; gives the function that ends the subscription. */
  on(event: string, handler: Handler): () => void;
  /** What goes before a thumbnail's path ("/thumb/..."); none when absent. */
  thumbBase?: string;
}

/** The desktop window's message handler: its promise gives the result's JSON text. */
export interface DesktopChannel {
  postMessage(message: string): Promise<unknown>;
}

/**
 * What the desktop window asks of the page, through `window.__quaylarkDesktop`: the words
 * of the notification when a job ends while the window is in the background, and the
 * question before the window closes during a job (answered with the window's own method
 * `CloseWindow`, or not at all to keep the window).
 */
export interface DesktopSide {
  /** The notification for a job's end ("transfer" with a Progress, "delete" with a DeleteEvent), or null for none. */
  endWords(kind: string, payload: unknown): { title: string; body: string } | null;
  /** Shows the close question for what runs ("transfer" or "delete"); true once it shows. */
  askClose(reason: string): boolean;
}

declare global {
  interface Window {
    __quaylarkTransport?: Transport;
    __quaylarkEvent?: (name: string, payload: string) => void;
    __quaylarkDesktop?: DesktopSide;
    webkit?: { messageHandlers?: Record<string, DesktopChannel | undefined> };
  }
}

/** The web shell's two secrets. */
export interface Secrets {
  token: string;
  thumbs: string;
}

const secretsKey = 'quaylark.secrets';

/**
 * The secrets from the page's address, once; taken out of the address bar at once. A page
 * opened without them (a reload) finds them in this tab's session storage.
 */
export function takeSecrets(): Secrets {
  const fragment = new URLSearchParams(window.location.hash.replace(/^#/, ''));
  const token = fragment.get('token') ?? '';
  if (token) {
    const secrets = { token, thumbs: fragment.get('thumbs') ?? '' };
    try {
      window.sessionStorage.setItem(secretsKey, JSON.stringify(secrets));
    } catch {
      // no storage: this load works, a reload needs the link again
    }
    const url = new URL(window.location.href);
    window.history.replaceState(window.history.state, '', url.pathname + url.search);
    return secrets;
  }
  try {
    const kept = JSON.parse(window.sessionStorage.getItem(secretsKey) ?? 'null');
    if (kept && typeof kept.token === 'string' && typeof kept.thumbs === 'string') {
      return { token: kept.token, thumbs: kept.thumbs };
    }
  } catch {
    // nothing kept, or not ours
  }
  return { token: '', thumbs: '' };
}

/** One server-sent event frame: its name ("message" when it gives none) and its data, or none for a comment. */
export function parseEventFrame(frame: string): { name: string; data: string } | null {
  let name = 'message';
  const data: string[] = [];
  for (const line of frame.split('\n')) {
    if (line === '' || line.startsWith(':')) continue;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') name = value;
    else if (field === 'data') data.push(value);
  }
  return data.length ? { name, data: data.join('\n') } : null;
}

/**
 * Follows the event stream for as long as it is open, connecting again after a drop (1 s,
 * then longer, up to 10 s), and hands each event on.
 */
function followEvents(
  url: string,
  headers: Record<string, string>,
  deliver: (name: string, data: string) => void,
  reopened: () => void,
) {
  let closed = false;
  let opened = false;
  let controller: AbortController | null = null;
  const run = async () => {
    let wait = 1000;
    while (!closed) {
      controller = new AbortController();
      try {
        const res = await fetch(url, { headers, signal: controller.signal, cache: 'no-store', credentials: 'omit' });
        if (res.ok && res.body) {
          wait = 1000;
          // Opened again after a drop (the application cuts off a page that falls behind):
          // what came meanwhile is lost, so the page is told to ask again.
          if (opened) reopened();
          opened = true;
          const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
          let buffer = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffer += value.replace(/\r\n?/g, '\n');
            for (let end; (end = buffer.indexOf('\n\n')) >= 0; buffer = buffer.slice(end + 2)) {
              const event = parseEventFrame(buffer.slice(0, end));
              if (event) deliver(event.name, event.data);
            }
          }
        }
      } catch {
        // dropped, refused or closed: tried again below unless closed
      }
      if (closed) return;
      await new Promise((r) => setTimeout(r, wait));
      wait = Math.min(wait * 2, 10_000);
    }
  };
  void run();
  return () => {
    closed = true;
    controller?.abort();
  };
}

/** The handlers of each event, and the delivery of an event's JSON text to them. */
function eventHandlers() {
  const handlers = new Map<string, Set<Handler>>();
  return {
    handlers,
    /** Adds one; gives the set it went into. */
    add(event: string, handler: Handler): Set<Handler> {
      if (!handlers.has(event)) handlers.set(event, new Set());
      const set = handlers.get(event)!;
      set.add(handler);
      return set;
    },
    deliver(name: string, data: string) {
      const set = handlers.get(name);
      if (!set) return;
      let payload: unknown;
      try {
        payload = JSON.parse(data);
      } catch {
        return; // a torn or foreign message is not an event of ours
      }
      for (const h of [...set]) h(payload);
    },
  };
}

export function httpTransport(base = '', secrets: Secrets = { token: '', thumbs: '' }): Transport {
  const auth: Record<string, string> = secrets.token ? { Authorization: `Bearer ${secrets.token}` } : {};
  let closeEvents: (() => void) | null = null;
  const { handlers, add, deliver } = eventHandlers();

  return {
    thumbBase: secrets.thumbs ? `${base}/t/${encodeURIComponent(secrets.thumbs)}` : base,
    async call(name, args) {
      let res: Response;
      try {
        res = await fetch(`${base}/api/${encodeURIComponent(name)}`, {
          method: 'POST',
          headers: { ...auth, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
          credentials: 'omit',
        });
      } catch {
        throw new Error('connection to the application failed');
      }
      const body = await res.text();
      if (res.status === 200) return body === '' ? null : JSON.parse(body);
      if (res.status === 400) {
        let message = '';
        try {
          const parsed = JSON.parse(body);
          if (parsed && typeof parsed.error === 'string') message = parsed.error;
        } catch {
          // not our answer shape: falls through to an empty message
        }
        throw new Error(message);
      }
      throw new Error(`HTTP ${res.status}`);
    },
    on(event, handler) {
      const set = add(event, handler);
      if (!closeEvents) {
        closeEvents = followEvents(`${base}/api/events`, auth, deliver, () => {
          for (const h of [...(handlers.get('reconnect') ?? [])]) h(null);
        });
      }
      return () => {
        set.delete(handler);
        if ([...handlers.values()].every((s) => s.size === 0) && closeEvents) {
          closeEvents();
          closeEvents = null;
          handlers.clear();
        }
      };
    },
  };
}

/** The desktop window's transport: calls through its message channel, events pushed by it. */
export function desktopTransport(channel: DesktopChannel): Transport {
  const { add, deliver } = eventHandlers();
  window.__quaylarkEvent = deliver;
  return {
    async call(name, args) {
      let answer: unknown;
      try {
        answer = await channel.postMessage(JSON.stringify({ method: name, args }));
      } catch (e) {
        // The failure's text, as the application gave it.
        throw new Error(e instanceof Error ? e.message : String(e));
      }
      return typeof answer === 'string' && answer !== '' ? JSON.parse(answer) : null;
    },
    on(event, handler) {
      const set = add(event, handler);
      return () => set.delete(handler);
    },
  };
}

let transport: Transport | null = null;

function current(): Transport {
  if (!transport) {
    const channel = window.webkit?.messageHandlers?.quaylark;
    transport = window.__quaylarkTransport ?? (channel ? desktopTransport(channel) : httpTransport('', takeSecrets()));
  }
  return transport;
}

/** Replaces the transport (the desktop window's, or a test's). */
export function setTransport(t: Transport | null): void {
  transport = t;
}

/** Calls a bound method by name with its arguments in order. */
export function call<T = any>(name: string, ...args: unknown[]): Promise<T> {
  return current().call(name, args) as Promise<T>;
}

/**
 * Subscribes to an event ("transfer", "delete", or "reconnect": the event stream was opened
 * again after it dropped); gives the unsubscribe function.
 */
export function on(event: string, handler: Handler): () => void {
  return current().on(event, handler);
}

/** The address of a thumbnail given its path ("/thumb/<device>/<asset>?px=256"). */
export function thumbUrl(path: string): string {
  return (current().thumbBase ?? '') + path;
}

/** Reads the secrets early so they leave the address bar before anything else runs. */
export function startBridge(): void {
  current();
}

/** Offers the page's desktop side to the window; gives the function that withdraws it. */
export function serveDesktop(side: DesktopSide): () => void {
  window.__quaylarkDesktop = side;
  return () => {
    if (window.__quaylarkDesktop === side) delete window.__quaylarkDesktop;
  };
}
