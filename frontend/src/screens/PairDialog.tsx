import { useState } from 'preact/hooks';
import { kit } from '../kit';
import type { Phone } from '../logic/records';
import { errorText, text } from '../texts';
import { Modal } from './Modal';
import { phoneName } from './Sidebar';

/** A code is ready to send when it holds exactly 8 characters besides blanks and hyphens. */
export function codeComplete(code: string): boolean {
  return code.replace(/[\s-]/g, '').length === 8;
}

export interface PairDialogProps {
  target: Phone;
  onClose: () => void;
  /** Runs the pairing; rejects with the failure. Its success is handled by the frame. */
  onPair: (code: string) => Promise<void>;
  pairing: boolean;
  error: string;
}

export function PairDialog({ target, onClose, onPair, pairing, error }: PairDialogProps) {
  const { Button, Notice } = kit();
  const [code, setCode] = useState('');

  function submit(e: Event) {
    e.preventDefault();
    if (pairing || !codeComplete(code)) return;
    void onPair(code);
  }

  return (
    <Modal id="pair" title={text('pair.title', { name: phoneName(target) })} onClose={onClose}>
      <form class="stack" onSubmit={submit}>
        <p class="body muted">{text('pair.body')}</p>
        {/* The code field is the dialog's first control, so it takes the focus on opening. */}
        <div class="field">
          <label class="label" for="pair-code">{text('pair.code')}</label>
          <input
            id="pair-code"
            class="input input-code"
            type="text"
            maxLength={9}
            spellcheck={false}
            autocomplete="off"
            autocapitalize="characters"
            placeholder="XXXX-XXXX"
            value={code}
            onInput={(e) => {
              const el = e.target as HTMLInputElement;
              const upper = el.value.toUpperCase();
              if (upper !== el.value) {
                const at = el.selectionStart;
                el.value = upper;
                if (at !== null) el.setSelectionRange(at, at);
              }
              setCode(upper);
            }}
          />
        </div>
        {target.fpPrefix ? <p class="mono muted">{text('pair.fingerprint', { fp: target.fpPrefix })}</p> : null}
        {error ? (
          <Notice tone="danger" title={text('pair.failed')}>
            {errorText(error)}
          </Notice>
        ) : null}
        <div class="row wrap">
          <Button type="submit" disabled={pairing || !codeComplete(code)}>
            {pairing ? text('pair.working') : text('pair.submit')}
          </Button>
          <Button variant="secondary" onClick={onClose}>
            {text('pair.cancel')}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
