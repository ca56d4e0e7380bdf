import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { call } from '../bridge';
import { kit } from '../kit';
import { text } from '../texts';
import { Modal } from './Modal';

export interface CloseQuestionProps {
  /** What still runs: "transfer" or "delete". */
  reason: string;
  /** Keep the window: Escape, the backdrop, or the keep button. */
  onKeep: () => void;
}

/**
 * The desktop window's question when it is closed during a job: stop and close (the
 * window's own method), or keep it open and the job running.
 */
export function CloseQuestion({ reason, onKeep }: CloseQuestionProps) {
  const { Button } = kit();
  const [stopping, setStopping] = useState(false);
  // The focus starts on keeping: Enter alone never stops a transfer.
  const keep = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => keep.current?.querySelector<HTMLElement>('.qk-btn-secondary')?.focus(), []);
  const stop = () => {
    setStopping(true);
    // The window closes on its own; a failure leaves the question to answer again.
    call('CloseWindow').catch(() => setStopping(false));
  };
  return (
    <Modal id="close" title={text('close.title')} onClose={onKeep}>
      <p class="body muted">{text(reason === 'delete' ? 'close.delete' : 'close.transfer')}</p>
      <div class="row wrap" ref={keep}>
        <Button variant="danger" icon="x" disabled={stopping} onClick={stop}>
          {text('close.stop')}
        </Button>
        <Button variant="secondary" disabled={stopping} onClick={onKeep}>
          {text('close.keep')}
        </Button>
      </div>
    </Modal>
  );
}
