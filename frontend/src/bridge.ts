// How the interface reaches the application: the only module that knows transports.
// Everything else calls `call(name, ...args)` and `on(event, handler)`.
//
// Under the loopback web shell each method is `POST /api/<Method>` with the arguments
// as a JSON array; 200 carries the JSON result, 400 carries {"error": "<text>"}, and the
// failure's text is what the caller gets. Events arrive on one EventSource at
// `/api/events`. In the desktop window each call is a message to the web view's
// "quaylark" handler, answered through a promise, and events come through
// `window.__quaylarkEvent`. A test may set `window.__quaylarkTransport` instead.

export type Handler = (payload: any) => void;

export interface Transport {
  call(name: string, args: unknown[]): Promise<unknown>;
  /** Subscribes to one named event; gives the function that ends the subscription. */
  on(event: string, handler: Handler): () => void;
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

/** The per-run token of the web shell, taken from the page's address once. */
function takeToken(): string {
  const url = new URL(window.location.href);
  const token = url.searchParams.get('token') ?? '';
  if (token) {
    // The server has set its cookie with the page; keep the token out of the address bar.
    url.searchParams.delete('token');
    window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
  }
  return token;
}

export function httpTransport(base = '', token = ''): Transport {
  let source: EventSource | null = null;
  const handlers = new Map<string, Set<Handler>>();

  function ensureSource(event: string) {
    if (!source) {
      source = new EventSource(`${base}/api/events`, { withCredentials: true });
      // Opened again after it dropped (the application cuts off a page that falls
      // behind): what came meanwhile is lost, so "reconnect" tells the page to ask.
      let opened = false;
      source.addEventListener('open', () => {
        if (opened) for (const h of [...(handlers.get('reconnect') ?? [])]) h(null);
        opened = true;
      });
    }
    if (!handlers.has(event)) {
      const set = new Set<Handler>();
      handlers.set(event, set);
      if (event === 'reconnect') return set; // the stream's own, never sent by the application
      source.addEventListener(event, (e) => {
        let payload: unknown;
        try {
          payload = JSON.parse((e as MessageEvent).data);
        } catch {
          return; // a torn or foreign message is not an event of ours
        }
        for (const h of [...set]) h(payload);
      });
    }
    return handlers.get(event)!;
  }

  return {
    async call(name, args) {
      const headers: Record<string, string> = { 'Content-Type': 'application/json' };
      if (token) headers.Authorization = `Bearer ${token}`;
      let res: Response;
      try {
        res = await fetch(`${base}/api/${encodeURIComponent(name)}`, {
          method: 'POST',
          headers,
          body: JSON.stringify(args),
          credentials: 'same-origin',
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
      const set = ensureSource(event);
      set.add(handler);
      return () => {
        set.delete(handler);
        if ([...handlers.values()].every((s) => s.size === 0) && source) {
          source.close();
          source = null;
          handlers.clear();
        }
      };
    },
  };
}

/** The desktop window's transport: calls through its message channel, events pushed by it. */
export function desktopTransport(channel: DesktopChannel): Transport {
  const handlers = new Map<string, Set<Handler>>();
  window.__quaylarkEvent = (name, payload) => {
    const set = handlers.get(name);
    if (!set) return;
    let value: unknown;
    try {
      value = JSON.parse(payload);
    } catch {
      return;
    }
    for (const h of [...set]) h(value);
  };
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
      if (!handlers.has(event)) handlers.set(event, new Set());
      const set = handlers.get(event)!;
      set.add(handler);
      return () => set.delete(handler);
    },
  };
}

let transport: Transport | null = null;

function current(): Transport {
  if (!transport) {
    const channel = window.webkit?.messageHandlers?.quaylark;
    transport = window.__quaylarkTransport ?? (channel ? desktopTransport(channel) : httpTransport('', takeToken()));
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

/** Reads the token early so it leaves the address bar before anything else runs. */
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
