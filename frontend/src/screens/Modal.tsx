import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { kit } from '../kit';

const focusableSelector = [
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'a[href]',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusableSelector)].filter(
    (el) => el.getAttribute('tabindex') !== '-1' && !el.hasAttribute('disabled'),
  );
}

export interface ModalProps {
  title: ComponentChildren;
  /** Escape, a press on the backdrop, or the dialog's own cancel. */
  onClose: () => void;
  children?: ComponentChildren;
  id: string;
}

/**
 * A modal dialog: keeps the focus inside while open, closes on Escape or a press on
 * the backdrop, and gives the focus back to where it was when it closes.
 */
export function Modal({ title, onClose, children, id }: ModalProps) {
  const { Card, Headline } = kit();
  const backdrop = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  // At once when drawn, so keys typed right after opening land inside.
  useLayoutEffect(() => {
    const root = backdrop.current!.firstElementChild as HTMLElement;
    const before = document.activeElement as HTMLElement | null;
    if (!root.contains(document.activeElement)) focusables(root)[0]?.focus();

    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const list = focusables(root);
      if (list.length === 0) {
        e.preventDefault();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const active = document.activeElement as HTMLElement | null;
      if (!active || !root.contains(active)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (e.shiftKey && active === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      ref={backdrop}
      class="backdrop"
      onMouseDown={(e) => {
        if (e.target !== e.currentTarget) return;
        // Keeps the press from moving the focus, which goes back where it was on closing.
        e.preventDefault();
        close.current();
      }}
    >
      <Card className="dialog" role="dialog" aria-modal="true" aria-labelledby={`${id}-title`}>
        <Headline as="h2" size="md" className="dialog-title" id={`${id}-title`}>
          {title}
        </Headline>
        {children}
      </Card>
    </div>
  );
}
