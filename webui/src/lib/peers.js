// The peer list: groups, names that need their id to tell them apart, and the forget flows.

export const groups = [
  { kind: 'device', label: 'zv.groupDevices', always: true },
  { kind: 'contact', label: 'zv.groupContacts', always: true },
  { kind: 'other', label: 'zv.groupOther', always: false },
  { kind: 'otherapp', label: 'zv.groupOtherApp', always: false },
];

// The rows by group in the server's order; the device and contact groups are always there,
// the other two only with rows. Anything but a list counts as no rows.
export function groupPeers(peers) {
  const rows = Array.isArray(peers) ? peers : [];
  return groups
    .map((g) => ({ ...g, rows: rows.filter((p) => p && p.kind === g.kind) }))
    .filter((g) => g.always || g.rows.length);
}

// Names carried by more than one row: those rows show the end of their id as well.
export function repeatedNames(peers) {
  const seen = new Map();
  for (const p of Array.isArray(peers) ? peers : []) {
    seen.set(p.name, (seen.get(p.name) || 0) + 1);
  }
  return new Set([...seen].filter(([, n]) => n > 1).map(([name]) => name));
}

// The offline machines the foot's clear button forgets: never one of kind device.
export function offlineContacts(peers) {
  return (Array.isArray(peers) ? peers : []).filter((p) => !p.online && p.kind !== 'device');
}

// Forgets one machine: an own device is first dropped from the account (a failure stops
// here, so the machine stays authorised), then its authorisation is revoked. Returns {ok} or
// {ok: false, error} when the drop refused or a request got no answer.
export async function forgetPeer(row, call) {
  try {
    if (row.kind === 'device') {
      const r = await call('/account/machines', { method: 'DELETE', query: { peer: row.peer } });
      if (r.error) return { ok: false, error: r.error };
    }
    // The revoke's answer is not read: a machine that was never authorised has nothing to
    // revoke, and is forgotten all the same.
    await call('/users/revoke', { query: { id: row.peer } });
    return { ok: true };
  } catch (err) {
    return { ok: false, error: err?.message || String(err) };
  }
}

// Forgets every offline machine that is not an own device, one after another; returns how
// many were forgotten.
export async function forgetOffline(peers, call) {
  let done = 0;
  for (const row of offlineContacts(peers)) {
    const r = await forgetPeer(row, call);
    if (r.ok) done++;
  }
  return done;
}

// The keep value of a sign-out: the ticked ids joined by ",", or nothing when none is ticked.
export function keepValue(ids) {
  const list = [...ids];
  return list.length ? list.join(',') : undefined;
}
