/*
 * Pins the wording of the log line about a connection to the signal, first with all the facts
 * given and then with the optional ones cleared.
 */
#include "client/presence/signal_log.h"

#include <gtest/gtest.h>

namespace zv::presence {
namespace {

TEST(SignalConnLine, NamesWhereTheSignalCameFromAndItsVersion) {
  SignalConnFacts f{"listener",
                    "12D3KooWSig",
                    "https://registry.example",
                    {"/ip4/1.2.3.4/tcp/4101", "/ip4/1.2.3.4/udp/4101/quic-v1"},
                    "v0.1.20260101000000"};
  EXPECT_EQ(signalConnLine(f),
            "[listener] connected to signal 12D3KooWSig: from https://registry.example via "
            "[/ip4/1.2.3.4/tcp/4101 /ip4/1.2.3.4/udp/4101/quic-v1] (signal v0.1.20260101000000)");
  // Each missing fact has its own wording, so the line still reads in full, and an empty address
  // list prints as [].
  f.webURL.clear();
  f.version.clear();
  f.connAddrs.clear();
  EXPECT_EQ(signalConnLine(f),
            "[listener] connected to signal 12D3KooWSig: from -signal (no web discovery) via [] "
            "(signal version unknown (an older signal does not report one))");
}

}  // namespace
}  // namespace zv::presence
