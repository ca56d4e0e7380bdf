// The product's pictures, drawn with the palette. Where a picture has a light and a
// dark version, `dark` picks one; left out, the picture follows the page's colour
// scheme through the line colour of the style sheet.

const INK = '#160421';
const PAPER = '#F2EFF8';
const VOLT = '#8DF421';
const SUN = '#FDFE4A';
const MAGENTA = '#E63FF7';
const WHITE = '#FFFFFF';

function lineColour(dark?: boolean): string {
  if (dark === undefined) return 'var(--qk-line)';
  return dark ? PAPER : INK;
}

/** The face shared by the logo and the empty-state card: eyes looking low right, a small smile. */
function Face({ x, y, scale = 1 }: { x: number; y: number; scale?: number }) {
  return (
    <g transform={`translate(${x} ${y}) scale(${scale})`} stroke={INK} stroke-width="3" stroke-linecap="round" stroke-linejoin="round">
      <ellipse cx="-8" cy="-4" rx="6" ry="7.5" fill={WHITE} />
      <ellipse cx="8" cy="-4" rx="6" ry="7.5" fill={WHITE} />
      <circle cx="-6" cy="-1" r="2.6" fill={INK} stroke="none" />
      <circle cx="10" cy="-1" r="2.6" fill={INK} stroke="none" />
      <path d="M-4 10.5q4 3.2 8 0" fill="none" />
    </g>
  );
}

export function LogoMark({ size = 64, className }: { size?: number; className?: string }) {
  return (
    <svg class={className} width={size} height={size} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <rect x="5" y="8.5" width="52" height="51" rx="14" fill={INK} />
      <rect x="5" y="4" width="52" height="51" rx="14" fill={VOLT} stroke={INK} stroke-width="3" />
      <Face x={31} y={29} />
    </svg>
  );
}

// The wordmark's letters: straight lines, circles and arcs on a shared x-height.
const wordmarkPath = (() => {
  const r = 13;
  const top = 29;
  const mid = 42;
  const base = 55;
  const widths = [26, 26, 26, 26, 0, 26, 18, 24];
  const gap = (308 - widths.reduce((a, b) => a + b, 0)) / 7;
  const xs: number[] = [];
  let x = 5;
  for (const w of widths) {
    xs.push(x);
    x += w + gap;
  }
  const f = (n: number) => Math.round(n * 100) / 100;
  const bowl = (a: number) => `M${f(a)} ${mid}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 -${2 * r} 0`;
  const cup = (a: number) => `M${f(a)} ${top}V${mid}a${r} ${r} 0 0 0 ${2 * r} 0`;
  const [q, u, a1, y, l, a2, rr, k] = xs;
  return [
    bowl(q), `M${f(q + 26)} ${top}V73`,
    cup(u), `M${f(u + 26)} ${top}V${base}`,
    bowl(a1), `M${f(a1 + 26)} ${top}V${base}`,
    cup(y), `M${f(y + 26)} ${top}V60a12 12 0 0 1 -12 12H${f(y + 4)}`,
    `M${f(l)} 6V${base}`,
    bowl(a2), `M${f(a2 + 26)} ${top}V${base}`,
    `M${f(rr)} ${base}V${mid}a${r} ${r} 0 0 1 ${r} -${r}H${f(rr + 18)}`,
    `M${f(k)} 6V${base}M${f(k + 22)} ${top}L${f(k + 1.5)} 45M${f(k + 9)} 39.5L${f(k + 24)} ${base}`,
  ].join('');
})();

export function Wordmark({ height = 78, dark, className, label = 'Quaylark' }: { height?: number; dark?: boolean; className?: string; label?: string }) {
  return (
    <svg class={className} height={height} width={(height * 318) / 78} viewBox="0 0 318 78" role="img" aria-label={label}>
      <path d={wordmarkPath} fill="none" stroke={lineColour(dark)} stroke-width="9" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

function sparkle(cx: number, cy: number, s: number) {
  return `M${cx} ${cy - s}c${s * 0.18} ${s * 0.55} ${s * 0.45} ${s * 0.82} ${s} ${s}c-${s * 0.55} ${s * 0.18} -${s * 0.82} ${s * 0.45} -${s} ${s}c-${s * 0.18} -${s * 0.55} -${s * 0.45} -${s * 0.82} -${s} -${s}c${s * 0.55} -${s * 0.18} ${s * 0.82} -${s * 0.45} ${s} -${s}z`;
}

/** The sidebar's empty state: a photo card in front of a volt panel, with motion lines, a capsule, sparkles and a heart. */
export function EmptyArt({ width = 240, dark, className }: { width?: number; dark?: boolean; className?: string }) {
  const line = lineColour(dark);
  return (
    <svg class={className} width={width} height={(width * 200) / 240} viewBox="0 0 240 200" aria-hidden="true" focusable="false">
      <g stroke={line} stroke-width="3" stroke-linecap="round" stroke-linejoin="round">
        <rect x="70" y="22" width="140" height="130" rx="22" fill={VOLT} />
        <path d="M18 78h24M10 100h30M22 122h20" fill="none" />
        <g transform="rotate(-8 128 104)">
          <rect x="84" y="50" width="92" height="112" rx="12" fill={line} />
          <rect x="84" y="44" width="92" height="112" rx="12" fill={WHITE} />
          <rect x="94" y="54" width="72" height="72" rx="8" fill={SUN} stroke={INK} />
          <path d="M94 116l18-14 14 10 16-13 24 19v0a8 8 0 0 1-8 8h-56a8 8 0 0 1-8-8z" fill={VOLT} stroke={INK} />
          <path d="M100 140h44M100 147h28" stroke={INK} fill="none" />
          <Face x={130} y={84} scale={0.9} />
        </g>
        <g transform="rotate(-35 206 170)">
          <path d="M206 161v18h-12a9 9 0 0 1 0-18z" fill={line} />
          <path d="M206 161h12a9 9 0 0 1 0 18h-12z" fill={WHITE} />
        </g>
        <path d={sparkle(44, 40, 12)} fill={SUN} />
        <path d={sparkle(222, 44, 9)} fill={WHITE} />
        <path d="M40 174c-10-6-16-12-16-19a7 7 0 0 1 16-4 7 7 0 0 1 16 4c0 7-6 13-16 19z" fill={MAGENTA} />
      </g>
    </svg>
  );
}
