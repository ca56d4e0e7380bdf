import { afterEach, describe, expect, it, vi } from 'vitest';
import { httpTransport, parseEventFrame } from './bridge';

describe('event frames', () => {
  it.each([
    ['event: transfer\ndata: {"a":1}', { name: 'transfer', data: '{"a":1}' }],
    ['data: {"a":1}', { name: 'message', data: '{"a":1}' }],
    ['event:delete\ndata:x', { name: 'delete', data: 'x' }],
    ['event: transfer\ndata: one\ndata: two', { name: 'transfer', data: 'one\ntwo' }],
    [': connected', null],
    [': ping', null],
    ['event: transfer', null],
  ])('%j', (frame, want) => {
    expect(parseEventFrame(frame)).toEqual(want);
  });
});

/** A fetch that records its calls and answers from `answer`. */
function fakeFetch(answer: (url: string, init: RequestInit) => Response) {
  const seen: { url: string; init: RequestInit }[] = [];
  const fn = vi.fn(async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    return answer(url, init);
  });
  vi.stubGlobal('fetch', fn);
  return seen;
}

/** A stream body that gives the chunks, then stays open until aborted. */
function openStream(chunks: string[], signal: AbortSignal) {
  return new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(new TextEncoder().encode(chunk));
      signal.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
    },
  });
}

describe('the web shell transport', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('sends the token as a Bearer header, never a cookie, and reads the answer or the failure', async () => {
    const seen = fakeFetch((url) =>
      url.endsWith('/Phones') ? new Response('[]', { status: 200 }) : new Response('{"error":"busy"}', { status: 400 }),
    );
    const t = httpTransport('', { token: 'T0K', thumbs: 'TH' });
    await expect(t.call('Phones', [])).resolves.toEqual([]);
    await expect(t.call('Start', ['d', ['a']])).rejects.toThrow('busy');
    expect(seen.map((s) => s.url)).toEqual(['/api/Phones', '/api/Start']);
    for (const { init } of seen) {
      expect((init.headers as Record<string, string>).Authorization).toBe('Bearer T0K');
      expect(init.credentials).toBe('omit');
    }
    expect(seen[1].init.body).toBe('["d",["a"]]');
  });

  it('thumbnails go under their own secret', () => {
    expect(httpTransport('', { token: 'T', thumbs: 'abc' }).thumbBase).toBe('/t/abc');
    expect(httpTransport('http://h', { token: 'T', thumbs: '' }).thumbBase).toBe('http://h');
  });

  it('reads events from a fetched stream, split anywhere, and stops when the last handler goes', async () => {
    let signal: AbortSignal | undefined;
    const seen = fakeFetch((_url, init) => {
      signal = init.signal!;
      const frames = [': connected\n\nevent: transfer\nda', 'ta: {"n":1}\n', '\nevent: delete\ndata: {"d":2}\n\n: ping\n\n'];
      return new Response(openStream(frames, signal), { status: 200 });
    });
    const t = httpTransport('', { token: 'T0K', thumbs: '' });
    const got: unknown[] = [];
    const offTransfer = t.on('transfer', (p) => got.push(['transfer', p]));
    const offDelete = t.on('delete', (p) => got.push(['delete', p]));
    await vi.waitFor(() => expect(got).toHaveLength(2));
    expect(got).toEqual([['transfer', { n: 1 }], ['delete', { d: 2 }]]);
    expect(seen).toHaveLength(1);
    expect(seen[0].url).toBe('/api/events');
    expect((seen[0].init.headers as Record<string, string>).Authorization).toBe('Bearer T0K');
    offTransfer();
    expect(signal!.aborted).toBe(false);
    offDelete();
    expect(signal!.aborted).toBe(true);
  });
});
