// The shared fixtures themselves: what tests built on them rely on.
#include <gtest/gtest.h>

#include <stdexcept>

#include "libp2p/testing/runner.h"
#include "libp2p/testing/streams.h"

namespace libp2p::test {
namespace {

TEST(Runner, HandsBackTheResultAndRethrowsWhatTheTaskThrew) {
  Runner r;
  EXPECT_EQ(r.run([]() -> Task<int> { co_return 7; }()), 7);
  auto throwing = []() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(r.run(throwing()), std::runtime_error);
  r.finish();
}

TEST(LocalPipePair, CarriesBytesAcrossAndEndsTheStreamOnClose) {
  Runner r;
  auto [a, b] = localPipePair(r.executor());
  auto data = pattern(20000, 3);  // within the socket buffer: written before it is read
  auto got = r.run([](Pipe& from, Pipe& to, const Bytes& d) -> Task<zv::Result<Bytes>> {
    if (auto st = co_await from.write(d); !st) co_return st.error();
    from.close();
    Bytes out, buf(4096);
    for (;;) {
      auto n = co_await to.readSome(buf);
      if (!n) co_return n.error();
      if (*n == 0) co_return out;
      out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
  }(*a, *b, data));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, data);
  b->close();
  r.finish();
}

}  // namespace
}  // namespace libp2p::test
