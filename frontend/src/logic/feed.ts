import type { Progress } from './records';

/**
 * Keeps the page's view of the transfer whole although events can be lost on the way (a
 * stream cut off and opened again, a queue that dropped some). Every event is numbered;
 * the progress asked of the application holds every mark and the number of the last
 * event it includes. So the page asks whenever it may have missed something (at start,
 * on a reconnect, on a gap in the numbers), holds the events that arrive meanwhile, and
 * applies only those newer than the answer.
 */
export class TransferFeed {
  private seq = 0; // the last event applied, or the last one the answer held
  private asking = false;
  private askAgain = false;
  private waiting: Progress[] = [];

  constructor(
    private readonly ask: () => Promise<Progress | null>,
    /** whole: the progress asked for, with every mark; else one event and what changed. */
    private readonly apply: (p: Progress, whole: boolean) => void,
  ) {}

  /** Asks for the whole state; events that arrive meanwhile wait for the answer. */
  refresh(): void {
    if (this.asking) {
      this.askAgain = true;
      return;
    }
    this.asking = true;
    this.ask()
      .then(
        (p) => {
          if (p && (typeof p.seq !== 'number' || p.seq >= this.seq)) {
            this.seq = typeof p.seq === 'number' ? p.seq : this.seq;
            this.apply(p, true);
          }
        },
        () => {},
      )
      .finally(() => {
        this.asking = false;
        if (this.askAgain) {
          this.askAgain = false;
          this.refresh();
          return;
        }
        const waiting = this.waiting;
        this.waiting = [];
        for (const e of waiting) this.event(e);
      });
  }

  event(p: Progress): void {
    if (typeof p.seq !== 'number') {
      this.apply(p, false); // an application that numbers nothing: taken as it comes
      return;
    }
    if (this.asking) {
      this.waiting.push(p);
      return;
    }
    if (p.seq <= this.seq) return; // held already by the last answer
    if (this.seq > 0 && p.seq > this.seq + 1) {
      // Some went missing: ask, then apply this one if it is still news.
      this.waiting.push(p);
      this.refresh();
      return;
    }
    this.seq = p.seq;
    this.apply(p, false);
  }
}
