import { describe, expect, it } from 'vitest';
import { ZeroSnap, curvePaths, gridGains, keyGain, pointerGain, yOf } from './graph';

const r = { min: -5, max: 5 };

describe('EQ graph', () => {
  it('maps gains to heights with 18 px margins and draws beyond-range values at the edge', () => {
    expect([yOf(5, r), yOf(0, r), yOf(-5, r), yOf(9.5, r)]).toEqual([18, 120, 222, 18]);
    expect(pointerGain(18, 0, 240, r)).toBe(5);
    expect(pointerGain(500, 0, 240, r)).toBe(-5);
    expect(curvePaths([0, 5], r).line).toBe('M0 120 L250 120 C500 120 500 18 750 18 L1000 18');
  });

  it('draws grid lines without 0 and without duplicates', () => {
    expect(gridGains(r)).toEqual([5, 2.5, -2.5, -5]);
    expect(gridGains({ min: -5, max: 3 })).toEqual([3, 1.5, -1.5, -5]);
  });

  it('stops a drag at 0 dB and moves on only beyond 0.5 dB', () => {
    const down = new ZeroSnap(2);
    expect([1.5, 0.4, -0.2, -0.5, -0.6, -1].map((g) => down.next(g))).toEqual([1.5, 0.4, 0, 0, -0.6, -1]);
    const fromZero = new ZeroSnap(0.04);
    expect([3, 0.6].map((g) => fromZero.next(g))).toEqual([0, 0.6]);
  });

  it('moves a band by key within the range', () => {
    expect(keyGain('ArrowUp', 4.8, r)).toBe(5);
    expect(keyGain('PageDown', -4.5, r)).toBe(-5);
    expect(keyGain('Home', 0, { min: -5, max: 3 })).toBe(3);
    expect(keyGain('ArrowLeft', 0.04, r)).toBe(-0.5);
    expect(keyGain('a', 0, r)).toBeNull();
  });
});
