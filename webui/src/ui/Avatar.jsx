import { initials } from '../lib/format.js';

export function Avatar({ name, kind = 'self', size }) {
  return <span class={'avatar k-' + kind + (size ? ' ' + size : '')}>{initials(name)}</span>;
}
