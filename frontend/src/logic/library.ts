// What the phone screen derives from the library, the marks and the phone's settings.
// Computed once per change of its inputs, never per tile.
import { formatCount } from '../kit/format';
import { countText, text } from '../texts';
import type { CheckingEvent, DeleteResult, Item, Mark, Phone, Progress } from './records';

export type Filter = 'all' | 'new' | 'safe' | 'deleted';
export const filters: readonly Filter[] = ['all', 'new', 'safe', 'deleted'];

export function isSafe(item: Item, marks: ReadonlyMap<string, Mark>): boolean {
  return item.safe || marks.get(item.id) === 'verified';
}

const datePrefix = /^\d{4}-\d{2}-\d{2}/;

/**
 * Whether an item stays on the phone under the keep window. Without a cut-off nothing
 * is kept; an item whose date cannot be read is kept, so it is never deleted by mistake.
 */
export function kept(created: string, cutoff: string): boolean {
  if (!cutoff) return false;
  if (!datePrefix.test(created)) return true;
  return created.slice(0, 10) >= cutoff;
}

export interface Counts {
  all: number;
  new: number;
  safe: number;
  deleted: number;
}

export interface LibraryView {
  counts: Counts;
  lists: Record<Filter, Item[]>;
  /** Ids of the items that are not safe, in list order: what moves when nothing is picked. */
  notSafe: string[];
  /** Ids of old items (not gone, outside the keep window) that are safe. */
  deletable: string[];
  /** Old items that are not safe. */
  oldNotSafe: number;
}

export function libraryView(items: readonly Item[], marks: ReadonlyMap<string, Mark>, cutoff: string): LibraryView {
  const lists: Record<Filter, Item[]> = { all: items as Item[], new: [], safe: [], deleted: [] };
  const notSafe: string[] = [];
  const deletable: string[] = [];
  let old = 0;
  for (const item of items) {
    const safe = isSafe(item, marks);
    if (item.gone) lists.deleted.push(item);
    else if (safe) lists.safe.push(item);
    if (!safe) {
      lists.new.push(item);
      notSafe.push(item.id);
    }
    if (!item.gone && !kept(item.created, cutoff)) {
      old++;
      if (safe) deletable.push(item.id);
    }
  }
  const counts: Counts = {
    all: items.length,
    deleted: lists.deleted.length,
    safe: lists.safe.length,
    new: items.length - lists.safe.length - lists.deleted.length,
  };
  return { counts, lists, notSafe, deletable, oldNotSafe: old - deletable.length };
}

/** The picked ids in the order picked, or else every item that is not safe. */
export function toMove(picked: readonly string[], view: LibraryView): string[] {
  return picked.length > 0 ? [...picked] : view.notSafe;
}

/** Why the Move button is off, as a text key; empty when it may move. */
export function moveBlocked(phone: Pick<Phone, 'destination'>, moving: readonly string[]): string {
  if (!phone.destination) return 'move.noFolder';
  if (moving.length === 0) return 'move.allSafe';
  return '';
}

export interface DeletionNotice {
  deleted: number;
  kept: number;
  /** Kept because a copy on the laptop no longer matched when read back. */
  changed: number;
  gone: number;
  error: string;
}

/**
 * What the freed box offers after a transfer: the job's safe ids outside the keep window,
 * while the transfer is verified and no successful deletion has been reported since.
 */
export function afterTransferDeletable(
  progress: Pick<Progress, 'state' | 'safe'> | null,
  notice: Pick<DeletionNotice, 'error'> | null,
  itemById: ReadonlyMap<string, Pick<Item, 'created' | 'gone'>>,
  cutoff: string,
): string[] {
  if (!progress || progress.state !== 'verified') return [];
  if (notice && !notice.error) return [];
  // After a deletion that stopped part-way, what it deleted is no longer offered.
  return (progress.safe ?? []).filter((id) => !itemById.get(id)?.gone && !kept(itemById.get(id)?.created ?? '', cutoff));
}

/**
 * The notice after a manual deletion; the keep window's own count is not mentioned. A
 * deletion that stopped part-way carries its error beside what it deleted.
 */
export function deletionNoticeOf(result: DeleteResult | null): { deleted: Set<string>; notice: DeletionNotice } {
  const deleted = new Set(result?.deleted ?? []);
  let keptCount = 0;
  let changed = 0;
  let gone = 0;
  for (const [reason, n] of Object.entries(result?.kept ?? {})) {
    if (reason === 'not_found') gone += n;
    else if (reason === 'changed_on_laptop') changed += n;
    else if (reason !== 'keep_window') keptCount += n;
  }
  return { deleted, notice: { deleted: deleted.size, kept: keptCount, changed, gone, error: result?.error ?? '' } };
}

/** The lines of a deletion notice's body after what went: what stayed, and why. */
export function keptWords(notice: Pick<DeletionNotice, 'kept' | 'changed' | 'gone'>): string[] {
  return [
    notice.kept > 0 ? text('delete.kept', { n: formatCount(notice.kept) }) : '',
    notice.changed > 0 ? countText(notice.changed, 'delete.changed.one', 'delete.changed.other') : '',
    notice.gone > 0 ? text('delete.gone', { n: formatCount(notice.gone) }) : '',
  ].filter(Boolean);
}

/** "Checking copies… N of M" while a deletion reads its copies back, else empty. */
export function checkingWords(event: CheckingEvent | null): string {
  // Every copy checked: what is left is the phone's question, not the check.
  if (!event || event.ended || event.checked >= event.total) return '';
  return text('delete.checking', { n: formatCount(event.checked), total: formatCount(event.total) });
}

/** The items after a manual deletion: the deleted ones become gone, by this program. */
export function markDeleted(items: readonly Item[], deleted: ReadonlySet<string>): Item[] {
  if (deleted.size === 0) return items as Item[];
  return items.map((it) => (deleted.has(it.id) ? { ...it, gone: true, safe: true, goneBy: 'quaylark' } : it));
}

export type TileState = 'idle' | 'selected' | 'sending' | 'verified' | 'failed' | 'deleted';

export function tileState(item: Item, picked: ReadonlySet<string>, marks: ReadonlyMap<string, Mark>): TileState {
  if (item.gone) return 'deleted';
  if (picked.has(item.id)) return 'selected';
  const mark = marks.get(item.id);
  if (mark === 'sending' || mark === 'failed') return mark;
  if (isSafe(item, marks)) return 'verified';
  return 'idle';
}

/** The keep select's value: "since" for a date, else the months as a decimal number. */
export function keepChoice(phone: Pick<Phone, 'keepSince' | 'keepMonths'>): string {
  return phone.keepSince ? 'since' : String(phone.keepMonths ?? 0);
}

export const keepMonthsOffered = [0, 1, 2, 3, 6, 12] as const;

/** Today's date in UTC, year-month-day. */
export function todayUTC(now: Date = new Date()): string {
  return now.toISOString().slice(0, 10);
}

export function thumbPath(device: string, asset: string): string {
  return `/thumb/${encodeURIComponent(device)}/${encodeURIComponent(asset)}?px=256`;
}
