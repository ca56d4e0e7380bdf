// The library grid's window: which rows exist in the page and where they sit.

export const gridConstants = { minTile: 112, gap: 8, margin: 3, assumedHeight: 800 } as const;

/** How long the grid must go without a flung frame before its thumbnails are asked for. */
export const thumbsSettleMs = 150;

export interface GridMeasure {
  width: number;
  top: number;
  height: number;
}

export interface GridWindow {
  columns: number;
  pitch: number;
  rows: number;
  firstRow: number;
  endRow: number;
  /** The grid box's own height. */
  height: number;
  /** Offset of the first drawn row from the grid's top. */
  offset: number;
  start: number;
  end: number;
}

export function gridWindow(m: GridMeasure, count: number): GridWindow {
  const { minTile, gap, margin } = gridConstants;
  const columns = Math.max(1, Math.floor((m.width + gap) / (minTile + gap)));
  const pitch = m.width > 0 ? (m.width - gap * (columns - 1)) / columns + gap : minTile + gap;
  const rows = Math.ceil(count / columns);
  const firstRow = Math.max(0, Math.floor(m.top / pitch) - margin);
  const endRow = Math.max(firstRow, Math.min(rows, Math.ceil((m.top + m.height) / pitch) + margin));
  return {
    columns,
    pitch,
    rows,
    firstRow,
    endRow,
    height: Math.max(0, rows * pitch - gap),
    offset: firstRow * pitch,
    start: firstRow * columns,
    end: Math.min(count, endRow * columns),
  };
}

/**
 * Whether the view moved by more than its own height between two measurements: a fling
 * or a jump, where tiles pass by before anyone could see a thumbnail. A change of width
 * alone (a resize) is not one.
 */
export function flung(prev: GridMeasure, next: GridMeasure): boolean {
  return Math.abs(next.top - prev.top) > Math.max(prev.height, next.height);
}
