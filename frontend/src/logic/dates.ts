// Dates and lengths as the phone screen writes them. A time is shown with the digits
// it was sent with: the phone's local time stays the phone's local time.

const dateTime = new Intl.DateTimeFormat('en-US', { dateStyle: 'medium', timeStyle: 'short', timeZone: 'UTC' });
const dateOnly = new Intl.DateTimeFormat('en-US', { dateStyle: 'medium', timeZone: 'UTC' });

const withTime = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/;
const justDate = /^(\d{4})-(\d{2})-(\d{2})$/;

function build(y: string, mo: string, d: string, h = '0', mi = '0'): Date | null {
  const date = new Date(Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi)));
  // Digits that name no real moment (month 13, hour 25) are shown as sent.
  if (
    date.getUTCFullYear() !== Number(y) || date.getUTCMonth() !== Number(mo) - 1 || date.getUTCDate() !== Number(d) ||
    date.getUTCHours() !== Number(h) || date.getUTCMinutes() !== Number(mi)
  ) {
    return null;
  }
  return date;
}

export function formatDate(text: string): string {
  let m = withTime.exec(text);
  if (m) {
    const d = build(m[1], m[2], m[3], m[4], m[5]);
    return d ? dateTime.format(d) : text;
  }
  m = justDate.exec(text);
  if (m) {
    const d = build(m[1], m[2], m[3]);
    return d ? dateOnly.format(d) : text;
  }
  return text;
}

/** A video's length: "0:05", "1:05", "1:02:05"; nothing when there is none. */
export function formatDuration(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '';
  const s = Math.max(0, Math.round(seconds));
  const two = (n: number) => String(n).padStart(2, '0');
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}
