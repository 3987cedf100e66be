// What an answer of "/api/info" says about access: null when the browser is let in, else the
// need word of the refusal ("signin" when it names none).
export function refusalNeed(status, body) {
  const need = body && typeof body === 'object' && typeof body.need === 'string' ? body.need : '';
  if (status === 401) return need || 'signin';
  if (status === 403 && need) return need;
  return null;
}
