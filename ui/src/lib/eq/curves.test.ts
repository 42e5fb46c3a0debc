import { describe, expect, it } from 'vitest';
import { DEFAULT_FREQS, frequencyLabel, gainValueText, gainsEqual, makerCurve, quantiseGain } from './curves';

describe('maker curves', () => {
  const expected: Record<number, number[]> = {
    1: [-6.0, -1.0, 0.3, 2.0, 4.9, 5.5, 1.3, 4.0, 8.7, 0.7],
    2: [2.9, 2.4, 2.1, 2.0, 2.8, 3.4, 3.2, 3.2, 2.9, 2.8],
    3: [1.8, 2.7, -0.2, -0.3, 1.5, 2.3, 2.6, 1.7, 1.1, 0.2],
    4: [1.9, 3.0, 2.8, 2.1, 2.3, 2.4, 2.1, 2.5, 2.5, 0.5],
    5: [0.0, 0.1, 0.2, 1.0, 2.6, 3.5, 3.8, 1.9, 3.7, 0.7],
    6: [-5.3, -0.8, 0.4, 2.0, 5.0, 5.8, 2.4, 4.9, 9.5, 1.0]
  };
  it.each(Object.entries(expected))('set %s at the default bands', (set, values) => {
    expect(makerCurve('HQZ70.3', Number(set), DEFAULT_FREQS)).toEqual(values);
    // an unknown model draws the larger model's curves
    expect(makerCurve(null, Number(set), DEFAULT_FREQS)).toEqual(values);
  });

  it('has no curve for HQZ40 or sets outside 1..6, and a flat one for set 0', () => {
    expect(makerCurve('HQZ40', 2, DEFAULT_FREQS)).toBeNull();
    expect(makerCurve('HQZ70.3', 7, DEFAULT_FREQS)).toBeNull();
    expect(makerCurve('HQZ70.3', null, DEFAULT_FREQS)).toBeNull();
    expect(makerCurve('HQZ40', 0, [30, 1000])).toEqual([0, 0]);
  });
});

describe('gains', () => {
  const r = { min: -5, max: 5 };
  it.each([
    [1.01, 61 / 60],
    [-0.3, -18 / 60],
    [7, 5],
    [-9, -5],
    [Number.NaN, -5],
    ['2', -5],
    [undefined, -5]
  ])('quantiseGain(%s)', (input, out) => {
    expect(quantiseGain(input, r)).toBe(out);
  });

  it('compares within 0.02 dB', () => {
    expect(gainsEqual([1, 2], [1.019, 1.981])).toBe(true);
    expect(gainsEqual([1, 2], [1.021, 2])).toBe(false);
    expect(gainsEqual([1], [1, 0])).toBe(false);
  });

  it('labels frequencies and gains', () => {
    expect([30, 1000, 10000, 2500, 999].map(frequencyLabel)).toEqual(['30', '1k', '10k', '2.5k', '999']);
    expect([0, 0.04, 2.25, -1.5].map(gainValueText)).toEqual(['0', '0', '+2.3', '\u22121.5']);
  });
});
