import { describe, expect, it } from 'vitest';
import { TEXTS, codeOf, countText, errorText, fill, text } from './texts';

describe('texts', () => {
  it('holds every key once, each a single line', () => {
    expect(Object.keys(TEXTS)).toHaveLength(152);
    for (const t of Object.values(TEXTS)) expect(t).not.toMatch(/\n/);
  });

  it.each([
    ['pair.title', { name: 'Kitchen' }, 'Pair with Kitchen'],
    ['pair.title', {}, 'Pair with {name}'],
    ['pair.title', { name: null }, 'Pair with {name}'],
    ['step.label', { n: '03' }, 'Step 03'],
    ['devices.meta.wifi', { address: '10.0.0.2' }, 'Wi-Fi · 10.0.0.2'],
    ['pair.fingerprint', { fp: 'ab12cd34ef56ab78' }, 'Certificate ab12cd34ef56ab78…'],
  ])('text(%s, %o) is %s', (key, values, want) => {
    expect(text(key, values)).toBe(want);
  });

  it.each([
    ['{a} {b} {a}', { a: 1 }, '1 {b} 1'],
    ['{not-a-name} {} {x_1}', { x_1: 'y' }, '{not-a-name} {} y'],
    ['{{a}}', { a: 'z' }, '{z}'],
    ['{a}', { a: 0 }, '0'],
  ])('fill(%s, %o) is %s', (template, values, want) => {
    expect(fill(template, values)).toBe(want);
  });

  it.each([
    [1, 'Move 1 photo'],
    [0, 'Move 0 photos'],
    [2, 'Move 2 photos'],
    [1234, 'Move 1,234 photos'],
  ])('countText(%d) for moving is %s', (n, want) => {
    expect(countText(n, 'move.one', 'move.other')).toBe(want);
  });

  it.each([
    ['locked', TEXTS['error.locked']],
    ['not_paired', TEXTS['error.not_paired']],
    ['unauthorized', 'Something went wrong. Try again.'],
    ['unknown', 'Something went wrong. Try again.'],
  ])('errorText(%s)', (code, want) => {
    expect(errorText(code)).toBe(want);
  });

  it.each([
    ['not_paired', 'not_paired'],
    [new Error('disk_full'), 'disk_full'],
    ['Not_paired', 'unknown'],
    ['the phone went away', 'unknown'],
    ['', 'unknown'],
    ['code1', 'unknown'],
    [42, 'unknown'],
    [{ message: 'busy' }, 'unknown'],
    [null, 'unknown'],
  ])('codeOf(%o) is %s', (failure, want) => {
    expect(codeOf(failure)).toBe(want);
  });
});
