// Node 20 lacks Promise.withResolvers, which the js-libp2p peer store uses. The test peers
// import this first, before they load libp2p.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
