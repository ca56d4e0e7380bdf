import type { DeleteEvent, Mark, Progress } from './records';

/** The per-item transfer marks gathered from "transfer" events, for one device. */
export interface MarkBook {
  device: string;
  marks: ReadonlyMap<string, Mark>;
}

export const emptyMarks: MarkBook = { device: '', marks: new Map() };

/**
 * Merges one event's marks: a new device starts an empty book; a non-empty mark is set,
 * an empty one removes the item's mark. Each event carries only what changed.
 */
export function mergeMarks(book: MarkBook, event: Pick<Progress, 'device' | 'marks'>): MarkBook {
  const sameDevice = event.device === book.device;
  const entries = Object.entries(event.marks ?? {});
  if (sameDevice && entries.length === 0) return book;
  const marks = new Map(sameDevice ? book.marks : undefined);
  for (const [id, mark] of entries) {
    if (mark) marks.set(id, mark as Mark);
    else marks.delete(id);
  }
  return { device: event.device, marks };
}

/** The book of a progress asked for: it holds every mark of its job as it stands. */
export function bookOf(progress: Pick<Progress, 'device' | 'marks'>): MarkBook {
  const marks = new Map<string, Mark>();
  for (const [id, mark] of Object.entries(progress.marks ?? {})) if (mark) marks.set(id, mark as Mark);
  return { device: progress.device, marks };
}

/** The frame's record of the last automatic deletion. `seq` tells a new record from a repeat. */
export interface AutoDeletion {
  device: string;
  deleted: number;
  /** Kept on the phone because a copy here no longer matched when read back. */
  changed: number;
  error: string;
  seq: number;
}

export function autoDeletionOf(event: DeleteEvent, seq: number): AutoDeletion {
  return {
    device: event.device,
    deleted: event.result?.deleted?.length ?? 0,
    changed: event.result?.kept?.changed_on_laptop ?? 0,
    error: event.error ?? '',
    seq,
  };
}
