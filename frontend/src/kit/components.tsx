import type { ComponentChildren, JSX } from 'preact';
import { useId } from 'preact/hooks';
import { cx, formatBytes, formatCount } from './format';
import { Icon } from './icons';

type Rest = Record<string, unknown>;

// ---------------------------------------------------------------------------
// Rules the components follow, kept apart from drawing so they can be tested.

export type TransferState = 'running' | 'paused' | 'verified' | 'failed';

/** Unknown states are drawn as running. */
export function transferState(state?: string): TransferState {
  return state === 'paused' || state === 'verified' || state === 'failed' ? state : 'running';
}

/** Share of the transfer done, 0 to 100: by bytes when their total is known, else by items. */
export function transferPercent(p: { done?: number; total?: number; bytesDone?: number; bytesTotal?: number }): number {
  const bytesTotal = p.bytesTotal ?? 0;
  const total = p.total ?? 0;
  let fraction = 0;
  if (bytesTotal > 0) fraction = (p.bytesDone ?? 0) / bytesTotal;
  else if (total > 0) fraction = (p.done ?? 0) / total;
  return Math.min(100, Math.max(0, fraction * 100));
}

/**
 * Minimum width of the large numeral, so it does not shift while counting up:
 * one character width per digit of the formatted total plus 0.24 em per comma.
 */
export function numeralMinWidth(total?: number): string {
  const text = formatCount(total);
  const digits = text.replace(/[^0-9]/g, '').length;
  const others = text.length - digits;
  return others > 0 ? `calc(${digits}ch + ${Math.round(others * 24) / 100}em)` : `${digits}ch`;
}

export function freedBoxShown(state: string | undefined, freedBytes?: number): boolean {
  return transferState(state) === 'verified' && (freedBytes ?? 0) > 0;
}

export type TileState = 'idle' | 'selected' | 'sending' | 'verified' | 'failed' | 'deleted';

const tileWords: Record<TileState, string> = {
  idle: '',
  selected: 'selected',
  sending: 'sending',
  verified: 'safe on your laptop',
  failed: 'failed to send',
  deleted: 'safe on your laptop, deleted from the phone',
};

const tileIcons: Record<TileState, string> = {
  idle: '',
  selected: 'check',
  sending: 'transfer',
  verified: 'shield-check',
  failed: 'alert',
  deleted: 'trash',
};

export function tileStateOf(state?: string): TileState {
  return state && Object.prototype.hasOwnProperty.call(tileWords, state) ? (state as TileState) : 'idle';
}

/** The tile's accessible name: its alt text and its state's words. */
export function tileName(alt: string | undefined, state?: string): string {
  const words = tileWords[tileStateOf(state)];
  return [alt ?? '', words].filter(Boolean).join(', ');
}

export function deviceKind(transport?: string): 'cable' | 'wifi' {
  return transport === 'cable' ? 'cable' : 'wifi';
}

export type NoticeTone = 'info' | 'success' | 'danger';

export function noticeTone(tone?: string): NoticeTone {
  return tone === 'success' || tone === 'danger' ? tone : 'info';
}

// ---------------------------------------------------------------------------
// Components.

export interface HeadlineProps {
  as?: string;
  size?: 'xl' | 'lg' | 'md' | 'sm';
  highlight?: ComponentChildren;
  after?: ComponentChildren;
  className?: string;
  children?: ComponentChildren;
  id?: string;
}

export function Headline({ as = 'h1', size = 'lg', highlight, after, className, children, id }: HeadlineProps) {
  const Tag = as as unknown as 'h1';
  const hasContent = children !== undefined && children !== null && children !== '' && children !== false;
  const hasHighlight = highlight !== undefined && highlight !== null && highlight !== '' && highlight !== false;
  return (
    <Tag id={id} class={cx('qk-headline', `qk-headline-${size}`, className)}>
      {children}
      {hasContent && hasHighlight ? ' ' : null}
      {hasHighlight ? <span class="qk-hl">{highlight}</span> : null}
      {after}
    </Tag>
  );
}

export interface ButtonProps extends Rest {
  variant?: 'primary' | 'secondary' | 'danger';
  size?: 'lg';
  icon?: string;
  iconEnd?: string;
  block?: boolean;
  className?: string;
  children?: ComponentChildren;
  type?: string;
}

export function Button({ variant = 'primary', size, icon, iconEnd, block, className, children, type, ...rest }: ButtonProps) {
  return (
    <button
      {...(rest as JSX.HTMLAttributes<HTMLButtonElement>)}
      type={(type ?? 'button') as 'button'}
      class={cx('qk-btn', `qk-btn-${variant}`, size === 'lg' && 'qk-btn-lg', block && 'qk-btn-block', className)}
    >
      {icon ? <Icon name={icon} size={18} /> : null}
      {children}
      {iconEnd ? <Icon name={iconEnd} size={18} /> : null}
    </button>
  );
}

export interface ChipProps {
  tone?: 'soft' | 'volt' | 'sun' | 'sky' | 'magenta' | 'grape' | 'ink' | 'danger';
  icon?: string;
  className?: string;
  children?: ComponentChildren;
}

export function Chip({ tone = 'soft', icon, className, children }: ChipProps) {
  return (
    <span class={cx('qk-chip', `qk-chip-${tone}`, className)}>
      {icon ? <Icon name={icon} size={14} /> : null}
      {children}
    </span>
  );
}

export interface BadgeProps {
  tone?: 'ink' | 'soft' | 'sticker';
  icon?: string;
  className?: string;
  children?: ComponentChildren;
}

export function Badge({ tone = 'ink', icon, className, children }: BadgeProps) {
  return (
    <span class={cx('qk-badge', `qk-badge-${tone}`, className)}>
      {icon ? <Icon name={icon} size={14} /> : null}
      {children}
    </span>
  );
}

export interface CardProps extends Rest {
  tone?: 'surface' | 'soft' | 'volt' | 'sun' | 'sky' | 'magenta';
  as?: string;
  className?: string;
  children?: ComponentChildren;
  onClick?: (e: MouseEvent) => void;
}

export function Card({ tone = 'surface', as, className, children, ...rest }: CardProps) {
  const Tag = (as ?? (rest.onClick ? 'button' : 'div')) as unknown as 'div';
  const props: Rest = { ...rest };
  if (Tag === ('button' as string) && props.type === undefined) props.type = 'button';
  return (
    <Tag {...(props as JSX.HTMLAttributes<HTMLDivElement>)} class={cx('qk-card', tone !== 'surface' && `qk-card-${tone}`, className)}>
      {children}
    </Tag>
  );
}

export interface SwitchProps {
  checked?: boolean;
  disabled?: boolean;
  label?: ComponentChildren;
  description?: ComponentChildren;
  onChange?: (on: boolean) => void;
  className?: string;
  id?: string;
}

export function Switch({ checked = false, disabled, label, description, onChange, className, id }: SwitchProps) {
  const base = useId();
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={checked ? 'true' : 'false'}
      aria-labelledby={`${base}-l`}
      aria-describedby={description ? `${base}-d` : undefined}
      disabled={disabled}
      class={cx('qk-switch', className)}
      onClick={() => onChange?.(!checked)}
    >
      <span class="qk-switch-text">
        <span class="qk-switch-label" id={`${base}-l`}>{label}</span>
        {description ? <span class="qk-switch-desc" id={`${base}-d`}>{description}</span> : null}
      </span>
      <span class="qk-switch-track" aria-hidden="true">
        <span class="qk-switch-thumb" />
      </span>
    </button>
  );
}

export interface SegmentedOption {
  value: string;
  label: ComponentChildren;
  count?: number;
}

export interface SegmentedProps {
  label?: string;
  options: SegmentedOption[];
  value?: string;
  onChange?: (value: string) => void;
  className?: string;
}

export function Segmented({ label, options, value, onChange, className }: SegmentedProps) {
  return (
    <div role="tablist" aria-label={label} class={cx('qk-seg', className)}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="tab"
          aria-selected={o.value === value ? 'true' : 'false'}
          class="qk-seg-opt"
          onClick={() => onChange?.(o.value)}
        >
          {o.label}
          {o.count !== undefined && o.count !== null ? <span class="qk-seg-count">{formatCount(o.count)}</span> : null}
        </button>
      ))}
    </div>
  );
}

export interface DeviceRowProps {
  transport?: string;
  name?: ComponentChildren;
  meta?: ComponentChildren;
  connected?: boolean;
  newCount?: number;
  action?: ComponentChildren;
  className?: string;
}

export function DeviceRow({ transport, name, meta, connected, newCount, action, className }: DeviceRowProps) {
  const kind = deviceKind(transport);
  return (
    <div class={cx('qk-device', `qk-device-${kind}`, className)}>
      <span class="qk-device-icon" aria-hidden="true">
        <Icon name="phone" size={24} />
      </span>
      <div class="qk-device-text">
        <div class="qk-device-name">{name}</div>
        {meta ? <div class="qk-device-meta">{meta}</div> : null}
        <div class="qk-device-tags">
          {kind === 'cable' ? (
            <Chip tone="sun" icon="cable">Cable</Chip>
          ) : (
            <Chip tone="sky" icon="wifi">Wi-Fi</Chip>
          )}
          {connected ? <Chip tone="volt" icon="check">Connected</Chip> : null}
          {(newCount ?? 0) > 0 ? <Badge tone="sticker">{formatCount(newCount)} new</Badge> : null}
        </div>
      </div>
      {action ? <div class="qk-device-action">{action}</div> : null}
    </div>
  );
}

const stateLook: Record<TransferState, { tone: ChipProps['tone']; icon: string; word: string }> = {
  running: { tone: 'sky', icon: 'transfer', word: 'Sending' },
  paused: { tone: 'sun', icon: 'pause', word: 'Paused' },
  verified: { tone: 'volt', icon: 'check', word: 'All safe' },
  failed: { tone: 'danger', icon: 'alert', word: 'Failed' },
};

export interface TransferProgressProps {
  state?: string;
  done?: number;
  total?: number;
  bytesDone?: number;
  bytesTotal?: number;
  file?: string;
  speed?: number;
  freedBytes?: number;
  action?: ComponentChildren;
  className?: string;
}

export function TransferProgress(p: TransferProgressProps) {
  const state = transferState(p.state);
  const look = stateLook[state];
  const percent = transferPercent(p);
  const rounded = Math.round(percent);
  const showBytes = (p.bytesTotal ?? 0) > 0;
  return (
    <section class={cx('qk-card', 'qk-transfer', p.className)}>
      <div class="qk-transfer-head">
        <Chip tone={look.tone} icon={look.icon}>{look.word}</Chip>
        {state === 'running' && p.speed !== undefined && p.speed !== null ? (
          <span class="qk-transfer-speed">{formatBytes(p.speed)}/s</span>
        ) : null}
      </div>
      <div class="qk-transfer-count">
        <span class="qk-num" style={{ minWidth: numeralMinWidth(p.total) }}>{formatCount(p.done)}</span>
        <span class="qk-transfer-of">
          / {formatCount(p.total)} {p.total === 1 ? 'photo' : 'photos'}
        </span>
      </div>
      <div
        class="qk-bar"
        role="progressbar"
        aria-label="Transfer progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={rounded}
      >
        <div class={cx('qk-bar-fill', state === 'running' && 'is-running')} data-running={state === 'running' ? 'true' : undefined} style={{ width: `${percent}%` }} />
      </div>
      {p.file || showBytes ? (
        <div class="qk-transfer-foot">
          <span class="qk-transfer-file">{p.file}</span>
          {showBytes ? (
            <span>
              {formatBytes(p.bytesDone)} / {formatBytes(p.bytesTotal)}
            </span>
          ) : null}
        </div>
      ) : null}
      {freedBoxShown(state, p.freedBytes) ? (
        <div class="qk-freed">
          <span class="qk-freed-text">{formatBytes(p.freedBytes)} can be cleared from your phone</span>
          {p.action}
        </div>
      ) : null}
    </section>
  );
}

export interface PhotoTileProps extends Rest {
  state?: string;
  src?: string;
  alt?: string;
  duration?: ComponentChildren;
  className?: string;
  onClick?: (e: MouseEvent) => void;
}

export function PhotoTile({ state, src, alt, duration, className, onClick, ...rest }: PhotoTileProps) {
  const s = tileStateOf(state);
  return (
    <button
      {...(rest as JSX.HTMLAttributes<HTMLButtonElement>)}
      type="button"
      class={cx('qk-tile', className)}
      data-state={s}
      aria-pressed={s === 'selected' ? 'true' : 'false'}
      aria-label={tileName(alt, s)}
      onClick={onClick}
    >
      {src ? <img src={src} alt="" loading="lazy" decoding="async" draggable={false} /> : null}
      {s !== 'idle' ? (
        <span class={cx('qk-tile-mark', `qk-tile-mark-${s}`)} aria-hidden="true">
          <Icon name={tileIcons[s]} size={14} />
        </span>
      ) : null}
      {duration ? <Badge tone="ink" className="qk-tile-duration">{duration}</Badge> : null}
    </button>
  );
}

export interface NoticeProps {
  tone?: string;
  icon?: string;
  title?: ComponentChildren;
  action?: ComponentChildren;
  className?: string;
  children?: ComponentChildren;
}

const noticeIcons: Record<NoticeTone, string> = { info: 'sparkle', success: 'shield-check', danger: 'alert' };

export function Notice({ tone, icon, title, action, className, children }: NoticeProps) {
  const t = noticeTone(tone);
  return (
    <div class={cx('qk-notice', `qk-notice-${t}`, className)} role={t === 'danger' ? 'alert' : 'status'}>
      <span class="qk-notice-icon" aria-hidden="true">
        <Icon name={icon ?? noticeIcons[t]} size={18} />
      </span>
      <div class="qk-notice-text">
        {title ? <div class="qk-notice-title">{title}</div> : null}
        {children !== undefined && children !== null && children !== '' ? <div class="qk-notice-body">{children}</div> : null}
        {action ? <div class="qk-notice-action">{action}</div> : null}
      </div>
    </div>
  );
}
