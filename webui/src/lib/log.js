// The log sheet's buffer: lines appended at the end, the oldest dropped beyond 2,000.
import { clockText } from './format.js';

export const LOG_MAX = 2000;

export function logLine(line) {
  return `${clockText(line.at)}  ${line.text}`;
}

export function appendLog(held, incoming, max = LOG_MAX) {
  if (!incoming.length) return held;
  const all = held.concat(incoming);
  return all.length > max ? all.slice(all.length - max) : all;
}
