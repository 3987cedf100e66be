// What the shell knows about this machine. "/api/info" tells it whole; a program without that
// route still answers "/api/identity" with its peer id and names the machine in the title of
// the page it serves ("Zarvane · <host name>"), which is enough for the header and the
// machine sheet.
import { getJSON } from './api.js';

// The host name after the program's name in a served page's title; '' when there is none.
export function nameFromTitle(title) {
  const at = (title || '').indexOf(' · ');
  return at < 0 ? '' : title.slice(at + 3).trim();
}

// Resolves to {need} when the API refuses this browser, {info} when the machine is known
// ({partial: true} in it when only the identity answered), or {} when no useful answer came.
// A transport failure rejects.
export async function readInfo({ get = getJSON, title = () => document.title } = {}) {
  const r = await get('/info');
  if (r.need) return { need: r.need };
  if (!r.error && r.zarvane !== undefined) return { info: r };
  if (!r.missing) return {};
  const id = await get('/identity');
  if (id.need) return { need: id.need };
  if (id.error || typeof id.peer !== 'string' || !id.peer) return {};
  return { info: { zarvane: true, partial: true, peer_id: id.peer, server_name: nameFromTitle(title()) } };
}
