import type { JSX } from 'preact';

// Each icon is drawn on a 24 × 24 grid with 2-unit round strokes and no fill;
// the stroke takes the current text colour.
const shapes: Record<string, JSX.Element> = {
  cable: (
    <>
      <path d="M9 2.5v3.5M15 2.5v3.5" />
      <path d="M6 6h12v3.5a5 5 0 0 1-5 5h-2a5 5 0 0 1-5-5z" />
      <path d="M12 14.5v3a3.5 3.5 0 0 0 3.5 3.5H22" />
    </>
  ),
  wifi: (
    <>
      <path d="M12 19.5h.01" />
      <path d="M8.5 15.8a5 5 0 0 1 7 0" />
      <path d="M5 12.3a10 10 0 0 1 14 0" />
      <path d="M1.8 8.8a14.5 14.5 0 0 1 20.4 0" />
    </>
  ),
  phone: (
    <>
      <rect x="6" y="2" width="12" height="20" rx="3" />
      <path d="M10.5 18h3" />
    </>
  ),
  laptop: (
    <>
      <rect x="4" y="4.5" width="16" height="11" rx="2" />
      <path d="M2 19.5h20" />
    </>
  ),
  transfer: (
    <>
      <path d="M4 8h15M15.5 4.5 19 8l-3.5 3.5" />
      <path d="M20 16H5M8.5 12.5 5 16l3.5 3.5" />
    </>
  ),
  check: <path d="m5 12.5 4.5 4.5L19 7.5" />,
  'shield-check': (
    <>
      <path d="M12 2.8 19.5 6v5.2c0 4.6-3.1 8.3-7.5 10-4.4-1.7-7.5-5.4-7.5-10V6z" />
      <path d="m8.8 12 2.2 2.2 4.2-4.4" />
    </>
  ),
  trash: (
    <>
      <path d="M3.5 6.5h17" />
      <path d="M9 6.5V4a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2.5" />
      <path d="m5.5 6.5 1 13.5a1.5 1.5 0 0 0 1.5 1.5h8a1.5 1.5 0 0 0 1.5-1.5l1-13.5" />
      <path d="M10 10.5v7M14 10.5v7" />
    </>
  ),
  image: (
    <>
      <rect x="3" y="4" width="18" height="16" rx="3" />
      <circle cx="8.5" cy="9.5" r="1.6" />
      <path d="m3.5 17 5-4.5 4 3.5 3-2.5 5 4" />
    </>
  ),
  folder: <path d="M3 7a2 2 0 0 1 2-2h4.2l2 2.2H19a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />,
  qr: (
    <>
      <rect x="3" y="3" width="7" height="7" rx="1.5" />
      <rect x="14" y="3" width="7" height="7" rx="1.5" />
      <rect x="3" y="14" width="7" height="7" rx="1.5" />
      <path d="M14 14h2.5M20 14h1M14 17.5v3.5M17.5 17.5h.01M21 17.5V21M17.5 21h.01" />
    </>
  ),
  pause: (
    <>
      <rect x="6" y="4.5" width="4" height="15" rx="1.5" />
      <rect x="14" y="4.5" width="4" height="15" rx="1.5" />
    </>
  ),
  play: <path d="M7 4.8v14.4a1 1 0 0 0 1.5.9l11-7.2a1 1 0 0 0 0-1.8l-11-7.2A1 1 0 0 0 7 4.8z" />,
  alert: (
    <>
      <path d="M10.3 3.9 2.4 18a2 2 0 0 0 1.7 3h15.8a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
      <path d="M12 9.5v4.5M12 17.3h.01" />
    </>
  ),
  x: <path d="M6 6l12 12M18 6 6 18" />,
  'arrow-up-right': <path d="M7 17 17 7M8.5 7H17v8.5" />,
  'chevron-down': <path d="m6 9 6 6 6-6" />,
  sparkle: <path d="M12 2.5c.9 5.3 4.2 8.6 9.5 9.5-5.3.9-8.6 4.2-9.5 9.5-.9-5.3-4.2-8.6-9.5-9.5 5.3-.9 8.6-4.2 9.5-9.5z" />,
};

/** Every icon's name, in the kit's fixed order. */
export const iconNames: readonly string[] = [
  'cable', 'wifi', 'phone', 'laptop', 'transfer', 'check', 'shield-check', 'trash', 'image',
  'folder', 'qr', 'pause', 'play', 'alert', 'x', 'arrow-up-right', 'chevron-down', 'sparkle',
];

export interface IconProps {
  name: string;
  size?: number;
  label?: string;
  className?: string;
}

/** One icon; an unknown name gives an empty square of the same size. */
export function Icon({ name, size = 20, label, className }: IconProps) {
  const shape = Object.prototype.hasOwnProperty.call(shapes, name) ? shapes[name] : null;
  const a11y = label ? { role: 'img' as const, 'aria-label': label } : { 'aria-hidden': 'true' as const };
  return (
    <svg
      class={className ? `qk-icon ${className}` : 'qk-icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      focusable="false"
      {...a11y}
    >
      {shape}
    </svg>
  );
}
