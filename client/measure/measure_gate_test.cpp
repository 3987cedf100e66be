/*
 * Checks, without threads, that a refused caller learns the gate's holder and that slots come back
 * when their leases end.
 */
#include "client/measure/measure_gate.h"

#include <gtest/gtest.h>

namespace zv::measure {
namespace {

TEST(MeasureGate, OneHolderAtATimeAndNamedToTheLoser) {
  measureGate g;
  EXPECT_EQ(g.holder(), "");
  EXPECT_EQ(g.hold("relay-leg"), std::make_pair(true, std::string()));
  EXPECT_EQ(g.hold("speedtest"), std::make_pair(false, std::string("relay-leg")));
  g.release();
  EXPECT_EQ(g.hold("speedtest"), std::make_pair(true, std::string()));
  EXPECT_EQ(g.holder(), "speedtest");
}

TEST(MeasureSlots, APeerRunsOneMeasurementAtATime) {
  measureSlots slots;
  {
    auto a = slots.tryTake("P");
    ASSERT_TRUE(a);
    // The refused lease is empty, so destroying this temporary does not free the slot that a
    // holds.
    EXPECT_FALSE(slots.tryTake("P"));
    // Q's lease ends with this statement, so its slot is free again at once.
    EXPECT_TRUE(slots.tryTake("Q"));
    EXPECT_TRUE(slots.busy("P"));
  }
  EXPECT_FALSE(slots.busy("P"));
  EXPECT_TRUE(slots.tryTake("P"));
}

TEST(MeasureSlots, AllPeersTogetherRunAtMostTheCap) {
  measureSlots slots(2);
  auto a = slots.tryTake("A");
  auto b = slots.tryTake("B");
  ASSERT_TRUE(a && b);
  measureSlots::Refusal why{};
  EXPECT_FALSE(slots.tryTake("C", &why));
  EXPECT_EQ(why, measureSlots::Refusal::kFull);
  // Here both refusals apply, and the busy peer is the one reported.
  EXPECT_FALSE(slots.tryTake("A", &why));
  EXPECT_EQ(why, measureSlots::Refusal::kPeerBusy);
  { auto gone = std::move(a); }
  // The block above moved a's lease into a local that ended there, which freed A's slot; the
  // emptied a gives nothing back later.
  EXPECT_TRUE(slots.tryTake("C", &why));
  EXPECT_EQ(why, measureSlots::Refusal::kNone);
}

}  // namespace
}  // namespace zv::measure
