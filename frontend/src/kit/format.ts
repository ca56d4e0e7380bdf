// Number formatting shared by the kit and the screens. US English throughout,
// whatever the machine's locale, so the words and figures read the same everywhere.

const counts = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat('en-US', { maximumFractionDigits: 1 });

/** n with commas between thousands; none counts as 0. */
export function formatCount(n?: number | null): string {
  return counts.format(n ?? 0);
}

const units = ['B', 'KB', 'MB', 'GB', 'TB'] as const;

/** A byte count in decimal units (1 KB = 1,000 B), e.g. "1.5 KB", "1,000 KB". */
export function formatBytes(n?: number | null): string {
  let v = n ?? 0;
  let unit = 0;
  // The unit is fixed before rounding, so 999,999 stays "1,000 KB".
  while (Math.abs(v) >= 1000 && unit < units.length - 1) {
    v /= 1000;
    unit++;
  }
  const decimals = unit > 0 && Math.abs(v) < 100 ? oneDecimal : counts;
  return `${decimals.format(v)} ${units[unit]}`;
}

/** Joins class names with single blanks, dropping absent and false parts. */
export function cx(...parts: Array<string | false | null | undefined | 0>): string {
  return parts.filter(Boolean).join(' ');
}
