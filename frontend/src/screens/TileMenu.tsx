import { useLayoutEffect, useRef } from 'preact/hooks';
import { text } from '../texts';

export interface TileMenuProps {
  /** Where the menu opens, in the window's coordinates. */
  x: number;
  y: number;
  onOpen: () => void;
  onShow: () => void;
  /** Escape, Tab, a press elsewhere, or a choice made. */
  onClose: () => void;
}

const menuWidth = 220;
const menuHeight = 96;

/**
 * The menu of a tile whose copy is on this laptop (a right click, or the menu key on the
 * tile): open the copy, or show it in its folder. It takes the focus when it opens and
 * gives it back when it closes.
 */
export function TileMenu({ x, y, onOpen, onShow, onClose }: TileMenuProps) {
  const root = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const el = root.current!;
    const before = document.activeElement as HTMLElement | null;
    const items = [...el.querySelectorAll<HTMLElement>('[role="menuitem"]')];
    items[0]?.focus();
    const away = (e: Event) => {
      if (!el.contains(e.target as Node)) close.current();
    };
    const blur = () => close.current();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' || e.key === 'Tab') {
        e.preventDefault();
        close.current();
      } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const at = items.indexOf(document.activeElement as HTMLElement);
        const step = e.key === 'ArrowDown' ? 1 : items.length - 1;
        items[(at + step) % items.length]?.focus();
      }
    };
    document.addEventListener('mousedown', away, true);
    document.addEventListener('wheel', away, true);
    document.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', blur);
    return () => {
      document.removeEventListener('mousedown', away, true);
      document.removeEventListener('wheel', away, true);
      document.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', blur);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  const left = Math.max(8, Math.min(x, window.innerWidth - menuWidth - 8));
  const top = Math.max(8, Math.min(y, window.innerHeight - menuHeight - 8));
  const choose = (fn: () => void) => () => {
    close.current();
    fn();
  };
  return (
    <div ref={root} class="tile-menu" role="menu" style={{ left: `${left}px`, top: `${top}px` }}>
      <button type="button" role="menuitem" class="tile-menu-item" onClick={choose(onOpen)}>
        {text('tile.open')}
      </button>
      <button type="button" role="menuitem" class="tile-menu-item" onClick={choose(onShow)}>
        {text('tile.showInFolder')}
      </button>
    </div>
  );
}
