// The words of the desktop's notification when a job ends while the window is in the
// background: the same words the page itself shows for that end.
import { countText, errorText, text } from '../texts';
import type { DeleteEvent, Progress } from './records';

export interface EndWords {
  title: string;
  body: string;
}

/**
 * How a job ended, in the page's words: a transfer ("transfer" with its last Progress) or
 * a deletion ("delete" with a DeleteEvent). `isIos` tells an iPhone by its device id, for
 * the name of its bin. Null when the end is nothing to tell.
 */
export function endWords(kind: string, payload: unknown, isIos: (device: string) => boolean): EndWords | null {
  if (!payload || typeof payload !== 'object') return null;
  if (kind === 'transfer') {
    const p = payload as Progress;
    if (p.state === 'verified') {
      return { title: countText(p.safe?.length ?? p.done, 'notify.safe.one', 'notify.safe.other'), body: text('notify.safe.body') };
    }
    if (p.state === 'failed') {
      const failed = Math.max(p.failedCount ?? 0, p.failed?.length ?? 0);
      return { title: text('transfer.failedTitle'), body: countText(failed, 'notify.failed.one', 'notify.failed.other') };
    }
    if (p.error) return { title: text('transfer.stopped'), body: errorText(p.error) };
    return null;
  }
  if (kind === 'delete') {
    const e = payload as DeleteEvent;
    const deleted = e.result?.deleted?.length ?? 0;
    const ios = isIos(e.device);
    if (e.error && deleted === 0) return { title: text('delete.failed'), body: errorText(e.error) };
    if (deleted === 0) return null;
    // A deletion that stopped part-way says so in its title: the rest is still on the phone.
    const title = e.error
      ? ios
        ? countText(deleted, 'delete.partial.one.ios', 'delete.partial.other.ios')
        : countText(deleted, 'delete.partial.one', 'delete.partial.other')
      : ios
        ? countText(deleted, 'delete.done.one.ios', 'delete.done.other.ios')
        : countText(deleted, 'delete.done.one', 'delete.done.other');
    return { title, body: e.error ? errorText(e.error) : text(ios ? 'delete.done.body.ios' : 'delete.done.body') };
  }
  return null;
}
