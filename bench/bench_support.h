// What the stack benchmarks share: the thread-pool runner of the stack's tests, a sink that
// counts what it reads and a handler that holds streams open, one timed send to a sink,
// connection set-up timing, and the median of a set of figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "libp2p/host/host.h"
#include "libp2p/testing/runner.h"

namespace zv::bench {

using Runner = libp2p::test::Runner;

// Reads the stream to its end, then answers with the number of bytes read in decimal.
libp2p::Task<void> sink(libp2p::StreamPtr s);

// Waits until the opener closes the stream (or sends a byte), then closes it.
libp2p::Task<void> hold(libp2p::StreamPtr s);

// Sends `bytes` on a new `protocol` stream to a sink; MiB/s from the first byte to the reply.
libp2p::Task<zv::Result<double>> sendToSink(libp2p::HostPtr from, libp2p::PeerId to,
                                            std::string protocol, std::size_t bytes,
                                            std::chrono::seconds timeout);

// Median milliseconds from a dial of `target` to the first negotiated `protocol` stream, a
// fresh connection each round. `b` must serve `protocol` and keep the stream open until
// `a` closes it. Aborts when a round fails.
double setupMillis(Runner& ra, const libp2p::HostPtr& a, const libp2p::HostPtr& b,
                   const std::vector<libp2p::Multiaddr>& target, const std::string& protocol,
                   int rounds);

double median(std::vector<double> v);

}  // namespace zv::bench
