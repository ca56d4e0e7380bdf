import type { RefObject, VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { flung, gridConstants, gridWindow, thumbsSettleMs, type GridMeasure } from '../logic/grid';
import type { Item } from '../logic/records';

export interface GalleryProps {
  items: readonly Item[];
  /** The scrolling main area the grid sits in. */
  scroller: RefObject<HTMLElement>;
  /** One tile; `thumb` is false while the grid is flung, when no thumbnail is asked for. */
  renderTile: (item: Item, thumb: boolean) => VNode;
  /** Quiet time after a fling before thumbnails are asked for again. */
  settleMs?: number;
}

/**
 * The library grid. Only the rows in view and a few around them exist in the page;
 * they sit inside the grid's box at their computed offset. The scroll position lives
 * here, so scrolling redraws the grid and nothing above it.
 */
export function Gallery({ items, scroller, renderTile, settleMs = thumbsSettleMs }: GalleryProps) {
  const box = useRef<HTMLDivElement>(null);
  const [m, setM] = useState<GridMeasure>({ width: 0, top: 0, height: gridConstants.assumedHeight });
  // While the view is flung through the library, tiles pass by in a frame or two: asking
  // the phone for each of their thumbnails would queue thousands of requests nobody sees.
  const [thumbs, setThumbs] = useState(true);

  useLayoutEffect(() => {
    const grid = box.current!;
    const area = scroller.current!;
    let frame = 0;
    let settle = 0;
    let last: GridMeasure | null = null;
    const measure = () => {
      frame = 0;
      const next: GridMeasure = {
        width: grid.clientWidth,
        top: area.getBoundingClientRect().top + area.clientTop - grid.getBoundingClientRect().top,
        height: area.clientHeight,
      };
      if (last && flung(last, next)) {
        setThumbs(false);
        window.clearTimeout(settle);
        settle = window.setTimeout(() => setThumbs(true), settleMs);
      }
      last = next;
      setM((prev) => (prev.width === next.width && prev.top === next.top && prev.height === next.height ? prev : next));
    };
    // At most one measurement per display frame.
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    area.addEventListener('scroll', schedule, { passive: true });
    const sizes = new ResizeObserver(schedule);
    sizes.observe(grid);
    sizes.observe(area);
    // Content above the grid growing or shrinking moves the grid without a scroll.
    if (area.firstElementChild) sizes.observe(area.firstElementChild);
    return () => {
      area.removeEventListener('scroll', schedule);
      sizes.disconnect();
      if (frame) cancelAnimationFrame(frame);
      window.clearTimeout(settle);
    };
  }, []);

  const w = gridWindow(m, items.length);
  const shown: VNode[] = [];
  for (let i = w.start; i < w.end; i++) shown.push(renderTile(items[i], thumbs));
  return (
    <div class="gallery" ref={box} style={{ height: `${w.height}px` }}>
      <div
        class="gallery-rows"
        style={{ top: `${w.offset}px`, gridTemplateColumns: `repeat(${w.columns}, minmax(0, 1fr))` }}
      >
        {shown}
      </div>
    </div>
  );
}
