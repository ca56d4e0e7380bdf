import { describe, expect, it } from 'vitest';
import { formatDate, formatDuration } from './dates';
import { flung, gridWindow } from './grid';
import {
  afterTransferDeletable, checkingWords, deletionNoticeOf, kept, keepChoice, keptWords, libraryView, markDeleted,
  moveBlocked, thumbPath, tileState, toMove,
} from './library';
import { TransferFeed } from './feed';
import { autoDeletionOf, bookOf, emptyMarks, mergeMarks } from './marks';
import { endWords } from './ended';
import type { DeleteEvent, Item, Mark, Progress } from './records';
import { TEXTS } from '../texts';

function item(id: string, over: Partial<Item> = {}): Item {
  return {
    id, kind: 'photo', name: `${id}.JPG`, created: '2024-05-01T10:00:00Z', duration: null, size: 10,
    safe: false, gone: false, goneBy: '', ...over,
  };
}

const noMarks = new Map<string, Mark>();

describe('marks merge', () => {
  it('gathers marks per device, removes empty ones, and starts over for another device', () => {
    let book = mergeMarks(emptyMarks, { device: 'A', marks: { a1: 'sending' } });
    book = mergeMarks(book, { device: 'A', marks: { a1: 'verified', a2: 'sending' } });
    expect([...book.marks]).toEqual([['a1', 'verified'], ['a2', 'sending']]);
    book = mergeMarks(book, { device: 'A', marks: { a2: '' } });
    expect([...book.marks]).toEqual([['a1', 'verified']]);
    book = mergeMarks(book, { device: 'A', marks: null });
    expect(book.marks.size).toBe(1);
    book = mergeMarks(book, { device: 'B', marks: { b1: 'failed' } });
    expect(book.device).toBe('B');
    expect([...book.marks]).toEqual([['b1', 'failed']]);
  });

  it('leaves the earlier book untouched', () => {
    const a = mergeMarks(emptyMarks, { device: 'A', marks: { x: 'sending' } });
    mergeMarks(a, { device: 'A', marks: { x: '' } });
    expect(a.marks.get('x')).toBe('sending');
  });

  it('counts an automatic deletion without a list as 0 deleted', () => {
    expect(autoDeletionOf({ device: 'D', result: { deleted: null, kept: null, freedBytes: 0, error: '' }, error: 'cancelled' }, 1))
      .toEqual({ device: 'D', deleted: 0, changed: 0, error: 'cancelled', seq: 1 });
    expect(autoDeletionOf({ device: 'D', result: null, error: '' }, 2).deleted).toBe(0);
    expect(autoDeletionOf({ device: 'D', result: { deleted: ['a', 'b'], kept: {}, freedBytes: 5, error: '' }, error: '' }, 3).deleted)
      .toBe(2);
    // A copy that changed on the laptop is told also after an automatic deletion.
    const changed = { deleted: ['a'], kept: { changed_on_laptop: 2, keep_window: 4 }, freedBytes: 5, error: '' };
    expect(autoDeletionOf({ device: 'D', result: changed, error: '' }, 4).changed).toBe(2);
  });
});

describe('kept', () => {
  it.each([
    ['2024-03-01T00:10:00Z', '2024-03-01', true],
    ['2024-02-29T23:59:00Z', '2024-03-01', false],
    ['', '2024-03-01', true],
    ['yesterday', '2024-03-01', true],
    ['', '', false],
    ['2020-01-01T00:00:00Z', '', false],
    ['2024-03-02', '2024-03-01', true],
  ])('%s with cutoff %s: %s', (created, cutoff, want) => {
    expect(kept(created, cutoff)).toBe(want);
  });
});

describe('library view', () => {
  const items = [
    item('new1', { created: '2023-01-01T00:00:00Z' }),
    item('safe1', { safe: true, created: '2023-02-01T00:00:00Z' }),
    item('marked', { created: '2023-03-01T00:00:00Z' }),
    item('recent', { safe: true, created: '2024-06-01T00:00:00Z' }),
    item('gone1', { safe: true, gone: true, goneBy: 'quaylark', created: '2022-01-01T00:00:00Z' }),
  ];
  const marks = new Map<string, Mark>([['marked', 'verified'], ['new1', 'sending']]);

  it('counts and filters once, keeping list order, with marks counting as safe', () => {
    const v = libraryView(items, marks, '2024-01-01');
    expect(v.counts).toEqual({ all: 5, new: 1, safe: 3, deleted: 1 });
    expect(v.lists.new.map((i) => i.id)).toEqual(['new1']);
    expect(v.lists.safe.map((i) => i.id)).toEqual(['safe1', 'marked', 'recent']);
    expect(v.lists.deleted.map((i) => i.id)).toEqual(['gone1']);
    expect(v.lists.all).toHaveLength(5);
    expect(v.deletable).toEqual(['safe1', 'marked']);
    expect(v.oldNotSafe).toBe(1);
  });

  it('with no cutoff every safe item that is not gone is deletable', () => {
    const v = libraryView(items, noMarks, '');
    expect(v.deletable).toEqual(['safe1', 'recent']);
  });

  it('three old items of which one is safe leave two not safe', () => {
    const v = libraryView([item('a'), item('b', { safe: true }), item('c')], noMarks, '2025-01-01');
    expect(v.deletable).toEqual(['b']);
    expect(v.oldNotSafe).toBe(2);
  });

  it('moves what is picked in pick order, else every item not safe in list order', () => {
    const v = libraryView([item('a'), item('b', { safe: true }), item('c')], noMarks, '');
    expect(toMove([], v)).toEqual(['a', 'c']);
    expect(toMove(['c', 'b'], v)).toEqual(['c', 'b']);
  });

  it.each([
    ['', ['a'], 'move.noFolder'],
    ['', [], 'move.noFolder'],
    ['C:\\Pictures', [], 'move.allSafe'],
    ['C:\\Pictures', ['a'], ''],
  ])('destination %j moving %j is blocked by %j', (destination, moving, want) => {
    expect(moveBlocked({ destination }, moving)).toBe(want);
  });

  it.each([
    [item('g', { gone: true, safe: true }), ['g'], noMarks, 'deleted'],
    [item('p', { safe: true }), ['p'], noMarks, 'selected'],
    [item('s'), [], new Map<string, Mark>([['s', 'sending']]), 'sending'],
    [item('f', { safe: true }), [], new Map<string, Mark>([['f', 'failed']]), 'failed'],
    [item('v'), [], new Map<string, Mark>([['v', 'verified']]), 'verified'],
    [item('k', { safe: true }), [], noMarks, 'verified'],
    [item('i'), [], noMarks, 'idle'],
  ])('tile state of %o is %s', (it_, picked, m, want) => {
    expect(tileState(it_, new Set(picked), m)).toBe(want);
  });
});

describe('transfer feed', () => {
  type P = { device: string; seq: number; marks: Record<string, string>; state: string };
  const ev = (seq: number, marks: Record<string, string> = {}, state = 'running'): P => ({ device: 'A', seq, marks, state });

  // The feed over a scripted Progress call whose answers the test gives.
  function harness() {
    const applied: Array<[number, boolean]> = [];
    const asks: Array<(p: P | null) => void> = [];
    let book = emptyMarks;
    const feed = new TransferFeed(
      () => new Promise<never>((resolve) => asks.push(resolve as unknown as (p: P | null) => void)),
      (p, whole) => {
        applied.push([p.seq, whole]);
        book = whole ? bookOf(p) : mergeMarks(book, p);
      },
    );
    const answer = async (p: P | null) => {
      asks.shift()!(p);
      await new Promise((r) => setTimeout(r, 0));
    };
    return { feed, applied, asks, answer, book: () => book };
  }

  it('holds events while it asks and applies only those newer than the answer', async () => {
    const h = harness();
    h.feed.refresh();
    h.feed.event(ev(4, { a: 'sending' }) as never);
    h.feed.event(ev(5, { a: 'verified', b: 'sending' }) as never);
    expect(h.applied).toEqual([]);
    await h.answer(ev(4, { a: 'sending', z: 'verified' }));
    expect(h.applied).toEqual([[4, true], [5, false]]);
    expect([...h.book().marks]).toEqual([['a', 'verified'], ['z', 'verified'], ['b', 'sending']]);
    h.feed.event(ev(5) as never); // a repeat
    expect(h.applied).toHaveLength(2);
  });

  it('asks again on a gap in the numbers, and on a reconnect', async () => {
    const h = harness();
    h.feed.refresh();
    await h.answer(null); // no job yet
    h.feed.event(ev(1, { a: 'sending' }) as never);
    h.feed.event(ev(2, { a: 'verified' }) as never);
    h.feed.event(ev(5, { c: 'sending' }) as never); // 3 and 4 were lost
    expect(h.asks).toHaveLength(1);
    await h.answer(ev(5, { a: 'verified', b: 'failed', c: 'sending' }));
    expect(h.applied).toEqual([[1, false], [2, false], [5, true]]);
    expect(h.book().marks.get('b')).toBe('failed');

    h.feed.refresh(); // the stream came back
    h.feed.refresh(); // twice while the first is out: asked once more after it
    await h.answer(ev(7, { a: 'verified' }, 'paused'));
    expect(h.asks).toHaveLength(1);
    await h.answer(ev(7, { a: 'verified' }, 'paused'));
    expect(h.applied.slice(3)).toEqual([[7, true], [7, true]]);
    expect([...h.book().marks]).toEqual([['a', 'verified']]);
  });

  it('takes events without numbers as they come', () => {
    const h = harness();
    h.feed.event({ device: 'A', marks: { a: 'sending' }, state: 'running' } as never);
    expect(h.book().marks.get('a')).toBe('sending');
  });
});

describe('after-transfer deletable', () => {
  const created = new Map([
    ['old1', { created: '2023-01-01T00:00:00Z', gone: false }],
    ['old2', { created: '2023-02-01T00:00:00Z', gone: false }],
    ['new1', { created: '2024-06-01T00:00:00Z', gone: false }],
  ]);
  const verified = { state: 'verified', safe: ['old1', 'new1', 'old2'] };
  const oneGone = new Map([...created, ['old1', { created: '2023-01-01T00:00:00Z', gone: true }]]);

  it.each([
    ['verified, no notice', verified, null, '2024-01-01', ['old1', 'old2']],
    ['verified, failed notice', verified, { deleted: 0, kept: 0, gone: 0, error: 'cancelled' }, '2024-01-01', ['old1', 'old2']],
    ['verified, successful notice', verified, { deleted: 2, kept: 0, gone: 0, error: '' }, '2024-01-01', []],
    ['running', { state: 'running', safe: null }, null, '', []],
    ['failed', { state: 'failed', safe: ['old1'] }, null, '', []],
    ['no progress', null, null, '', []],
    ['unknown id with a cutoff is kept', { state: 'verified', safe: ['zzz'] }, null, '2024-01-01', []],
    ['unknown id without a cutoff goes', { state: 'verified', safe: ['zzz'] }, null, '', ['zzz']],
  ])('%s', (_name, progress, notice, cutoff, want) => {
    expect(afterTransferDeletable(progress, notice, created, cutoff)).toEqual(want);
  });

  it('offers again only what a deletion that stopped part-way left', () => {
    const stopped = { deleted: 1, kept: 0, gone: 0, error: 'cancelled' };
    expect(afterTransferDeletable(verified, stopped, oneGone, '2024-01-01')).toEqual(['old2']);
  });
});

describe('deletion result', () => {
  it('counts gone and kept apart and leaves the keep window out', () => {
    const { deleted, notice } = deletionNoticeOf({
      deleted: ['a'], kept: { not_found: 2, keep_window: 4, not_safe: 1 }, freedBytes: 10, error: '',
    });
    expect([...deleted]).toEqual(['a']);
    expect(notice).toEqual({ deleted: 1, kept: 1, changed: 0, gone: 2, error: '' });
  });

  it('reads an early result without lists as nothing deleted', () => {
    expect(deletionNoticeOf({ deleted: null, kept: { keep_window: 3 }, freedBytes: 0, error: '' }).notice)
      .toEqual({ deleted: 0, kept: 0, changed: 0, gone: 0, error: '' });
    expect(
      deletionNoticeOf({ deleted: [], kept: { missing_on_laptop: 2, phone_refused: 1 }, freedBytes: 0, error: '' }).notice
        .kept,
    ).toBe(3);
  });

  it('keeps what a deletion that stopped part-way deleted, and why it stopped', () => {
    const { deleted, notice } = deletionNoticeOf({ deleted: ['a', 'b'], kept: {}, freedBytes: 20, error: 'cancelled' });
    expect([...deleted]).toEqual(['a', 'b']);
    expect(notice).toEqual({ deleted: 2, kept: 0, changed: 0, gone: 0, error: 'cancelled' });
  });

  it('tells a copy changed on the laptop apart from the other reasons, in words', () => {
    const { notice } = deletionNoticeOf({
      deleted: ['a'], kept: { changed_on_laptop: 2, missing_on_laptop: 1, not_found: 1 }, freedBytes: 5, error: '',
    });
    expect(notice).toEqual({ deleted: 1, kept: 1, changed: 2, gone: 1, error: '' });
    expect(keptWords(notice)).toEqual([
      '1 stayed on the phone because they were not verified on this laptop.',
      '2 stayed on the phone because their copies on this laptop changed after they were verified.',
      '1 were no longer on the phone.',
    ]);
    expect(keptWords({ kept: 0, changed: 1, gone: 0 })).toEqual([
      '1 stayed on the phone because its copy on this laptop changed after it was verified.',
    ]);
    expect(keptWords({ kept: 0, changed: 0, gone: 0 })).toEqual([]);
  });

  it.each([
    [null, ''],
    [{ device: 'D', checked: 0, total: 1200, ended: false }, 'Checking copies… 0 of 1,200'],
    [{ device: 'D', checked: 7, total: 9, ended: false }, 'Checking copies… 7 of 9'],
    [{ device: 'D', checked: 9, total: 9, ended: true }, ''],
    [{ device: 'D', checked: 9, total: 9, ended: false }, ''],
    [{ device: 'D', checked: 3, total: 9, ended: true }, ''],
  ])('checking %o reads %s', (event, want) => {
    expect(checkingWords(event)).toBe(want);
  });

  it('turns the deleted items gone by this program and leaves the others', () => {
    const list = [item('a', { safe: true }), item('b')];
    const after = markDeleted(list, new Set(['a']));
    expect(after[0]).toMatchObject({ id: 'a', gone: true, safe: true, goneBy: 'quaylark' });
    expect(after[1]).toBe(list[1]);
  });
});

describe('dates and lengths', () => {
  it.each([
    ['2024-03-05T15:07:09+07:00', 'Mar 5, 2024, 3:07 PM'],
    ['2024-03-05T00:00:00Z', 'Mar 5, 2024, 12:00 AM'],
    ['2024-12-31T23:59:59.5-05:00', 'Dec 31, 2024, 11:59 PM'],
    ['2024-03-05', 'Mar 5, 2024'],
    ['2024-03-05 10:00', '2024-03-05 10:00'],
    ['2024-13-05', '2024-13-05'],
    ['yesterday', 'yesterday'],
    ['', ''],
  ])('%s shows as %s', (input, want) => {
    // The platform may put a narrow blank before AM/PM.
    expect(formatDate(input).replace(/\u202f/g, ' ')).toBe(want);
  });

  it.each([
    [null, ''],
    [undefined, ''],
    [0, '0:00'],
    [5, '0:05'],
    [59.6, '1:00'],
    [65, '1:05'],
    [3599.4, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
  ])('length %s is %s', (s, want) => {
    expect(formatDuration(s as number | null | undefined)).toBe(want);
  });
});

describe('grid window', () => {
  it.each([
    [640, 5, 121.6, 129.6],
    [100, 1, 100, 108],
    [0, 1, 112, 120],
    [232, 2, 112, 120],
    [231, 1, 231, 239],
  ])('width %d gives %d columns of %d with a pitch of %d', (width, columns, col, pitch) => {
    const w = gridWindow({ width, top: 0, height: 800 }, 1000);
    expect(w.columns).toBe(columns);
    expect(w.pitch).toBeCloseTo(pitch, 6);
    expect(w.pitch - 8).toBeCloseTo(col, 6);
  });

  it('draws only the rows in view and three around them, at their offset', () => {
    // 5 columns, pitch 129.6; 50,000 items are 10,000 rows.
    const w = gridWindow({ width: 640, top: 129.6 * 100, height: 600 }, 50_000);
    expect(w.rows).toBe(10_000);
    expect(w.firstRow).toBe(97);
    expect(w.endRow).toBe(Math.ceil((129.6 * 100 + 600) / 129.6) + 3);
    expect(w.offset).toBeCloseTo(97 * 129.6, 6);
    expect(w.start).toBe(485);
    expect(w.end).toBe(w.endRow * 5);
    expect(w.height).toBeCloseTo(10_000 * 129.6 - 8, 6);
  });

  it('starts at row 0 while the grid is below the view, and stops at the last item', () => {
    const w = gridWindow({ width: 640, top: -300, height: 800 }, 12);
    expect(w.firstRow).toBe(0);
    expect(w.end).toBe(12);
    expect(gridWindow({ width: 640, top: 0, height: 800 }, 0)).toMatchObject({ rows: 0, height: 0, start: 0, end: 0 });
  });

  it.each([
    ['a wheel step is not a fling', { width: 640, top: 1000, height: 600 }, { width: 640, top: 1120, height: 600 }, false],
    ['exactly one view down is not a fling', { width: 640, top: 1000, height: 600 }, { width: 640, top: 1600, height: 600 }, false],
    ['more than a view down is a fling', { width: 640, top: 1000, height: 600 }, { width: 640, top: 1601, height: 600 }, true],
    ['a jump back to the top is a fling', { width: 640, top: 90_000, height: 600 }, { width: 640, top: 0, height: 600 }, true],
    ['a resize in place is not a fling', { width: 640, top: 1000, height: 600 }, { width: 320, top: 1000, height: 300 }, false],
  ])('%s', (_, prev, next, want) => {
    expect(flung(prev, next)).toBe(want);
  });
});

describe('small phone-screen rules', () => {
  it.each([
    [{ keepSince: '2024-01-02', keepMonths: 0 }, 'since'],
    [{ keepSince: '', keepMonths: 6 }, '6'],
    [{ keepSince: '', keepMonths: 0 }, '0'],
  ])('keep choice of %o is %s', (p, want) => {
    expect(keepChoice(p)).toBe(want);
  });

  it('encodes both ids of a thumbnail path', () => {
    expect(thumbPath('dev 1', 'a/b?c')).toBe('/thumb/dev%201/a%2Fb%3Fc?px=256');
  });
});

describe('the words of a job that ended in the background', () => {
  const progress = (over: Partial<Progress>): Progress => ({
    device: 'P1', state: 'running', done: 0, total: 3, bytesDone: 0, bytesTotal: 0, file: '', speed: 0, failed: [],
    failedCount: 0, safe: null, freedBytes: 0, marks: null, error: '', seq: 0, ...over,
  });
  const deletion = (over: Partial<DeleteEvent>): DeleteEvent => ({
    device: 'P1', result: { deleted: [], kept: {}, freedBytes: 0, error: '' }, error: '', ...over,
  });
  const iphone = (device: string) => device === 'I1';
  it.each([
    ['verified', 'transfer', progress({ state: 'verified', done: 312, safe: Array(312).fill('a') }),
      { title: '312 photos safe on this laptop', body: "Every copy matched your phone's own SHA-256." }],
    ['one verified', 'transfer', progress({ state: 'verified', done: 1, safe: ['a'] }),
      { title: '1 photo safe on this laptop', body: "Every copy matched your phone's own SHA-256." }],
    ['some failed', 'transfer', progress({ state: 'failed', failed: ['a', 'b'], safe: ['c'] }),
      { title: 'Some photos were not copied', body: "2 did not match the phone's file and stay on the phone. Open Quaylark to try again." }],
    ['stopped by the disk', 'transfer', progress({ state: 'paused', error: 'disk_full' }),
      { title: 'The transfer stopped', body: TEXTS['error.disk_full'] }],
    ['paused by the person', 'transfer', progress({ state: 'paused' }), null],
    ['still running', 'transfer', progress({}), null],
    ['deleted', 'delete', deletion({ result: { deleted: ['a', 'b'], kept: {}, freedBytes: 9, error: '' } }),
      { title: "2 photos moved to your phone's Trash", body: 'You can get them back from Trash for 30 days.' }],
    ['deleted on an iPhone', 'delete', deletion({ device: 'I1', result: { deleted: ['a'], kept: {}, freedBytes: 9, error: '' } }),
      { title: '1 photo moved to Recently Deleted', body: 'You can get them back from Recently Deleted in Photos for 30 days.' }],
    ['deleted in part', 'delete', deletion({ result: { deleted: ['a', 'b'], kept: {}, freedBytes: 9, error: 'cancelled' }, error: 'cancelled' }),
      { title: "2 photos moved to your phone's Trash; the rest stayed on the phone", body: TEXTS['error.cancelled'] }],
    ['failures counted while running', 'transfer', progress({ state: 'failed', failed: [], failedCount: 3 }),
      { title: 'Some photos were not copied', body: "3 did not match the phone's file and stay on the phone. Open Quaylark to try again." }],
    ['refused', 'delete', deletion({ result: null, error: 'cancelled' }),
      { title: 'Nothing was deleted', body: TEXTS['error.cancelled'] }],
    ['nothing to delete', 'delete', deletion({}), null],
    ['not a job', 'search', {}, null],
    ['no payload', 'transfer', null, null],
  ])('%s', (_, kind, payload, want) => {
    expect(endWords(kind, payload, iphone)).toEqual(want);
  });
});
