import { describe, expect, it } from 'vitest';
import { render } from 'preact-render-to-string';
import {
  Headline, Notice, PhotoTile, Segmented, DeviceRow, TransferProgress, Card, Button,
  deviceKind, freedBoxShown, noticeTone, numeralMinWidth, tileName, transferPercent, transferState,
} from './components';
import { cx, formatBytes, formatCount } from './format';
import { Icon, iconNames } from './icons';

describe('formatBytes', () => {
  it.each([
    [undefined, '0 B'],
    [null, '0 B'],
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1536, '1.5 KB'],
    [99_950, '100 KB'], // below 100 before rounding keeps one decimal, which rounds up
    [123_456, '123 KB'],
    [999_999, '1,000 KB'],
    [1_250_000, '1.3 MB'],
    [5_000_000_000, '5 GB'],
    [1.5e15, '1,500 TB'],
    [1.2e18, '1,200,000 TB'],
  ])('%s gives %s', (n, want) => {
    expect(formatBytes(n as number | undefined)).toBe(want);
  });
});

describe('formatCount', () => {
  it.each([
    [undefined, '0'],
    [0, '0'],
    [999, '999'],
    [1234, '1,234'],
    [50_000, '50,000'],
    [1_234_567, '1,234,567'],
  ])('%s gives %s', (n, want) => {
    expect(formatCount(n as number | undefined)).toBe(want);
  });
});

describe('TransferProgress rules', () => {
  it.each([
    [{ done: 3, total: 4, bytesDone: 0, bytesTotal: 0 }, 75],
    [{ done: 3, total: 4, bytesDone: 500, bytesTotal: 1000 }, 50],
    [{ done: 0, total: 0 }, 0],
    [{}, 0],
    [{ done: 5, total: 4 }, 100],
    [{ bytesDone: -10, bytesTotal: 100 }, 0],
  ])('percent of %o is %d', (p, want) => {
    expect(transferPercent(p)).toBe(want);
  });

  it.each([
    [12_345, 'calc(5ch + 0.24em)'],
    [1_234_567, 'calc(7ch + 0.48em)'],
    [999, '3ch'],
    [0, '1ch'],
  ])('numeral width for a total of %d is %s', (total, want) => {
    expect(numeralMinWidth(total)).toBe(want);
  });

  it.each([
    ['verified', 10, true],
    ['verified', 0, false],
    ['running', 10, false],
    ['paused', 10, false],
    ['bogus', 10, false],
  ])('freed box for %s with %d bytes: %s', (state, bytes, want) => {
    expect(freedBoxShown(state, bytes)).toBe(want);
  });

  it('draws an unknown state as running, with its speed', () => {
    expect(transferState('bogus')).toBe('running');
    const html = render(<TransferProgress state="bogus" done={1} total={2} speed={1500} />);
    expect(html).toContain('Sending');
    expect(html).toContain('1.5 KB/s');
  });

  it('shows no byte line without a byte total, and the percentage by items', () => {
    const html = render(<TransferProgress state="running" done={3} total={4} bytesTotal={0} />);
    expect(html).toContain('aria-valuenow="75"');
    expect(html).not.toContain('qk-transfer-foot');
    expect(html).toContain('/ 4 photos');
  });

  it('says photo for a total of one and shows the freed box when verified', () => {
    const html = render(
      <TransferProgress state="verified" done={1} total={1} freedBytes={2_500_000} action={<b>act</b>} />,
    );
    expect(html).toContain('/ 1 photo<');
    expect(html).toContain('2.5 MB can be cleared from your phone');
    expect(html).toContain('<b>act</b>');
  });
});

describe('PhotoTile', () => {
  it.each([
    ['idle', 'IMG_1.JPG'],
    [undefined, 'IMG_1.JPG'],
    ['selected', 'IMG_1.JPG, selected'],
    ['sending', 'IMG_1.JPG, sending'],
    ['verified', 'IMG_1.JPG, safe on your laptop'],
    ['failed', 'IMG_1.JPG, failed to send'],
    ['deleted', 'IMG_1.JPG, safe on your laptop, deleted from the phone'],
  ])('state %s is named %s', (state, want) => {
    expect(tileName('IMG_1.JPG', state)).toBe(want);
  });

  it('marks every state but idle, and reports pressed when selected', () => {
    expect(render(<PhotoTile state="idle" alt="a" src="/x" />)).not.toContain('qk-tile-mark');
    const deleted = render(<PhotoTile state="deleted" alt="a" src="/x" />);
    expect(deleted).toContain('qk-tile-mark qk-tile-mark-deleted');
    expect(deleted).toContain('data-state="deleted"');
    const selected = render(<PhotoTile state="selected" alt="a" src="/x" duration="0:05" />);
    expect(selected).toContain('aria-pressed="true"');
    expect(selected).toContain('qk-tile-duration');
    expect(selected).toContain('loading="lazy"');
    expect(selected).toContain('decoding="async"');
  });
});

describe('small rules', () => {
  it.each([
    ['cable', 'cable'],
    ['wifi', 'wifi'],
    ['usb', 'wifi'],
    [undefined, 'wifi'],
  ])('transport %s draws as %s', (t, want) => {
    expect(deviceKind(t)).toBe(want);
    expect(render(<DeviceRow transport={t} name="n" />)).toContain(`qk-device-${want}`);
  });

  it.each([
    ['info', 'info', 'status'],
    ['success', 'success', 'status'],
    ['danger', 'danger', 'alert'],
    ['warning', 'info', 'status'],
    [undefined, 'info', 'status'],
  ])('notice tone %s draws as %s', (tone, want, role) => {
    expect(noticeTone(tone)).toBe(want);
    const html = render(<Notice tone={tone} title="t">b</Notice>);
    expect(html).toContain(`qk-notice-${want}`);
    expect(html).toContain(`role="${role}"`);
  });

  it('joins classes with single blanks and drops absent parts', () => {
    expect(cx('a', false, undefined, 'b', null, '', 'c')).toBe('a b c');
  });

  it('lists the 18 icons and draws an unknown name as an empty square', () => {
    expect(iconNames).toHaveLength(18);
    for (const n of iconNames) expect(render(<Icon name={n} />)).toMatch(/<svg[^>]*>.*<(path|rect|circle)/);
    const unknown = render(<Icon name="nope" size={30} />);
    expect(unknown).toMatch(/^<svg[^>]*width="30"[^>]*height="30"[^>]*><\/svg>$/);
    expect(render(<Icon name="x" label="Close" />)).toContain('aria-label="Close"');
    expect(render(<Icon name="x" />)).toContain('aria-hidden="true"');
  });

  it('counts in the segmented control, zero included', () => {
    const html = render(
      <Segmented label="Show" value="b" options={[{ value: 'a', label: 'A', count: 0 }, { value: 'b', label: 'B' }]} />,
    );
    expect(html).toContain('<span class="qk-seg-count">0</span>');
    expect(html.match(/qk-seg-count/g)).toHaveLength(1);
    expect(html).toMatch(/aria-selected="true"[^>]*>B/);
  });

  it('writes the headline with a blank before the highlight, then after', () => {
    const html = render(<Headline highlight="free" after=".">Move</Headline>);
    expect(html).toBe('<h1 class="qk-headline qk-headline-lg">Move <span class="qk-hl">free</span>.</h1>');
    expect(render(<Headline as="h2" size="sm">Only</Headline>)).toBe('<h2 class="qk-headline qk-headline-sm">Only</h2>');
  });

  it('draws a card with a click action as a button of type button', () => {
    expect(render(<Card onClick={() => {}}>x</Card>)).toMatch(/^<button[^>]*type="button"[^>]*class="qk-card"/);
    expect(render(<Card tone="volt">x</Card>)).toBe('<div class="qk-card qk-card-volt">x</div>');
    expect(render(<Button variant="danger" size="lg" block>go</Button>)).toContain(
      'class="qk-btn qk-btn-danger qk-btn-lg qk-btn-block"',
    );
  });
});
