// Web globals that js-libp2p uses and older Node.js releases lack: Debian 12's Node.js 18 has
// no global CustomEvent or crypto, and Node.js 20 has no Promise.withResolvers. The test peers
// import this module first, before they load libp2p.
import { webcrypto } from 'node:crypto'

if (globalThis.crypto === undefined) {
  Object.defineProperty(globalThis, 'crypto', {
    value: webcrypto, writable: true, configurable: true, enumerable: true
  })
}

if (typeof globalThis.CustomEvent !== 'function') {
  globalThis.CustomEvent = class CustomEvent extends Event {
    #detail
    constructor (type, init = {}) {
      super(type, init)
      this.#detail = init.detail ?? null
    }

    get detail () { return this.#detail }
  }
}

if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
