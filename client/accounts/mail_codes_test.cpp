/*
 * Drives the code book with fixed random bytes and explicit times, so that codes, expiry and
 * limits are exact. The last test covers the mailing side when no account client is present.
 */
#include "client/accounts/mail_codes.h"

#include <gtest/gtest.h>

namespace zv::accounts {
namespace {

using std::chrono::seconds;

// A random source that gives these bytes, 4 at a time.
auto fixedRandom(std::vector<std::uint8_t> bytes) {
  // The position is shared through a pointer because the book keeps its own copy of the function,
  // and the lambda's plain captures are const.
  auto at = std::make_shared<std::size_t>(0);
  return [bytes, at](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = bytes[(*at)++ % bytes.size()];
    return true;
  };
}

TEST(MailCodes, SixDigitsKeepLeadingZerosAndARandomFailureGivesNone) {
  EXPECT_EQ(sixDigits(fixedRandom({0, 0, 0, 42})), "000042");
  // 0xffffffff is 4294967295, and its remainder modulo 1,000,000 is 967295.
  EXPECT_EQ(sixDigits(fixedRandom({0xff, 0xff, 0xff, 0xff})), "967295");
  EXPECT_EQ(sixDigits([](std::uint8_t*, std::size_t) { return false; }), "");
}

TEST(MailCodes, ACodeIsGoodOnceForTenMinutesAndTheThirdWrongTryDropsIt) {
  mailCodeBook book(fixedRandom({0, 1, 0xe2, 0x40}));  // 123456
  const WallTime t0(seconds(1'700'000'000));
  ASSERT_EQ(book.issue("a", t0), "123456");
  EXPECT_FALSE(book.issue("a", t0 + seconds(599)));  // pending: the device uses the one it has
  EXPECT_FALSE(book.redeem("a", "000000", t0));
  EXPECT_FALSE(book.redeem("a", "12345", t0));
  // Two wrong tries came before, one of them only too short, so this is the last one allowed. It
  // also shows that white space is trimmed and that the 600th second still counts.
  EXPECT_TRUE(book.redeem("a", " 123456\n", t0 + seconds(600)));
  EXPECT_FALSE(book.redeem("a", "123456", t0));  // once only

  ASSERT_TRUE(book.issue("b", t0));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(book.redeem("b", "999999", t0));
  EXPECT_FALSE(book.holds("b"));
  EXPECT_FALSE(book.redeem("b", "123456", t0));

  ASSERT_TRUE(book.issue("c", t0));
  EXPECT_FALSE(book.redeem("c", "123456", t0 + seconds(601)));
  EXPECT_FALSE(book.holds("c"));
}

TEST(MailCodes, AtMostFiveCodesAnHourForAllDevices) {
  mailCodeBook book(fixedRandom({1, 2, 3, 4}));
  const WallTime t0(seconds(1'700'000'000));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(book.issue("d" + std::to_string(i), t0)) << i;
  // At 3599 s all five issue times are still inside the window. One second later all five leave it
  // together, and this refused request has added none.
  EXPECT_FALSE(book.issue("d5", t0 + seconds(3599)));
  EXPECT_TRUE(book.issue("d5", t0 + seconds(3600)));
}

TEST(MailCodes, ASignedOutMachineOffersNothing) {
  ManualClock clock;
  int asked = 0;
  DeviceMail mail(
      {.client = nullptr,
       .ask = [&](wire::RegistryReq, std::chrono::seconds) -> Result<wire::RegistryResp> {
         ++asked;
         return wire::RegistryResp{};
       },
       .clock = clock});
  EXPECT_FALSE(mail.offerEmailCode("u", "phone"));
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace zv::accounts
