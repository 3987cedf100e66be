import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startPolling } from '../src/lib/poll.js';

describe('polling plan', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function run(state, runner = () => Promise.resolve()) {
    const calls = [];
    const stop = startPolling({
      run: (name) => {
        calls.push(name);
        return runner(name);
      },
      state: () => state,
    });
    return { calls, stop, count: (name) => calls.filter((n) => n === name).length };
  }

  it('stops the conversation, transfer and knock polls while the channel socket is live', async () => {
    const state = { live: true, selected: 'peerA' };
    const p = run(state);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(p.count('conversation')).toBe(0);
    expect(p.count('transfers')).toBe(0);
    expect(p.count('knocks')).toBe(0);
    expect(p.count('info')).toBe(5);
    expect(p.count('peers')).toBe(2);

    state.live = false;
    await vi.advanceTimersByTimeAsync(3_600);
    expect(p.count('conversation')).toBe(2);
    expect(p.count('transfers')).toBe(6);
    p.stop();
  });

  it('asks for no conversation or transfers while nothing is selected', async () => {
    const p = run({ live: false, selected: '' });
    await vi.advanceTimersByTimeAsync(9_000);
    expect(p.count('conversation')).toBe(0);
    expect(p.count('transfers')).toBe(0);
    expect(p.count('knocks')).toBe(1);
    p.stop();
  });

  it('skips a tick whose previous run is still waiting, and ends with stop', async () => {
    let release;
    const p = run({ live: false, selected: 'x' }, (name) =>
      name === 'info' ? new Promise((r) => (release = r)) : Promise.resolve(),
    );
    await vi.advanceTimersByTimeAsync(7_000);
    expect(p.count('info')).toBe(1);
    release();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(p.count('info')).toBe(2);
    p.stop();
    const before = p.calls.length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(p.calls.length).toBe(before);
  });
});
