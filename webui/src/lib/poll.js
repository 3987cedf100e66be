// The main screen's polling plan. Each entry runs on its own period; an entry is skipped on a
// tick when its condition says so (the channel socket pushes the same data while it is live),
// and never overlaps itself: a tick that finds the previous run still waiting is skipped.
export const pollPlan = [
  { name: 'info', every: 2000 },
  { name: 'peers', every: 5000 },
  { name: 'conversation', every: 1800, skip: (s) => s.live || !s.selected },
  { name: 'transfers', every: 600, skip: (s) => s.live || !s.selected },
  { name: 'knocks', every: 5000, skip: (s) => s.live },
];

export function skipped(entry, state) {
  return Boolean(entry.skip && entry.skip(state));
}

// Starts every entry of the plan; run(name) returns a promise (or nothing). Returns stop().
export function startPolling({ plan = pollPlan, run, state, timers = globalThis }) {
  const busy = new Set();
  const ids = plan.map((entry) =>
    timers.setInterval(() => {
      if (busy.has(entry.name) || skipped(entry, state())) return;
      busy.add(entry.name);
      Promise.resolve()
        .then(() => run(entry.name))
        .catch(() => {})
        .finally(() => busy.delete(entry.name));
    }, entry.every),
  );
  return () => ids.forEach((id) => timers.clearInterval(id));
}
