import { describe, expect, it } from 'vitest';
import type { Item, Summary } from '../logic/records';
import { codeComplete } from './PairDialog';
import { tileLabel } from './LibraryTile';
import { summaryLines } from './PhoneScreen';
import { phoneMeta, phoneName } from './Sidebar';

const base: Item = {
  id: 'A1', kind: 'photo', name: 'IMG_1.JPG', created: '2024-03-05T15:07:09Z', duration: null, size: 1,
  safe: true, gone: false, goneBy: '',
};

describe('sidebar rows', () => {
  it.each([
    [{ online: true, usb: true, transport: 'cable', host: 'x.usbmux' }, 'USB cable'],
    [{ online: true, usb: false, transport: 'cable', host: '172.20.10.1' }, 'USB cable · 172.20.10.1'],
    [{ online: true, usb: false, transport: 'wifi', host: '192.168.1.20' }, 'Wi-Fi · 192.168.1.20'],
    [{ online: false, usb: false, transport: 'wifi', host: '192.168.1.20' }, 'Not seen on this network'],
  ])('meta of %o is %s', (p, want) => {
    expect(phoneMeta(p)).toBe(want);
  });

  it('names a phone by its host when its name is empty', () => {
    expect(phoneName({ name: '', host: '10.0.0.9' })).toBe('10.0.0.9');
    expect(phoneName({ name: 'Pixel', host: '10.0.0.9' })).toBe('Pixel');
  });
});

describe('pairing code', () => {
  it.each([
    ['7K3M9QX2', true],
    ['7K3M-9QX2', true],
    ['7K3M 9QX2', true],
    ['7K3M9QX', false],
    ['7K3M-9QX', false],
    ['', false],
  ])('%j complete: %s', (code, want) => {
    expect(codeComplete(code)).toBe(want);
  });
});

describe('tiles and summary lines', () => {
  it.each([
    [{}, 'IMG_1.JPG'],
    [{ name: '' }, '2024-03-05T15:07:09Z'],
    [{ gone: true, goneBy: 'phone' }, 'IMG_1.JPG, deleted on the phone itself'],
    [{ gone: true, goneBy: 'quaylark' }, 'IMG_1.JPG'],
  ])('label of %o is %s', (over, want) => {
    expect(tileLabel({ ...base, ...over })).toBe(want);
  });

  const summary: Summary = {
    safeUpTo: '2024-03-05T15:07:09Z',
    notSafe: { ...base, name: '', id: 'Z9', created: '2024-03-06' },
    deletedUpTo: '',
    deletedOnPhone: 2,
  };

  it.each([
    ['all', 2],
    ['safe', 1],
    ['deleted', 1],
    ['new', 0],
  ] as const)('filter %s shows %d lines', (filter, n) => {
    expect(summaryLines(summary, filter)).toHaveLength(n);
  });

  it('fills the lines from the summary', () => {
    const [safe, deleted] = summaryLines(summary, 'all').map((l) => l.replace(/\u202f/g, ' '));
    expect(safe).toBe(
      'Every photo taken up to Mar 5, 2024, 3:07 PM is safe on this laptop. Not safe yet: Z9, taken Mar 6, 2024.',
    );
    expect(deleted).toBe(
      'Counting from the oldest photo, nothing is deleted from your phone yet. 2 of them were deleted on the phone itself, not by Quaylark.',
    );
    const one = summaryLines({ safeUpTo: '', notSafe: null, deletedUpTo: '2024-01-01', deletedOnPhone: 1 }, 'all');
    expect(one).toEqual([
      'Counting from the oldest photo, nothing is safe on this laptop yet.',
      'Every photo taken up to Jan 1, 2024 is safe on this laptop and deleted from your phone. 1 of them was deleted on the phone itself, not by Quaylark.',
    ]);
  });
});
