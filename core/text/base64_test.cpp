/*
 * Pins one encoding in both directions and the refusal of near misses, including the URL-safe
 * alphabet.
 */
#include "core/text/base64.h"

#include <gtest/gtest.h>

namespace zv::text {
namespace {

TEST(Base64, RoundTripsAndRefusesAnythingButPaddedStandardText) {
  // The explicit length keeps the leading zero byte from ending the text.
  const std::string bytes("\x00\xfb\xff\x10z", 5);
  EXPECT_EQ(toBase64(bytes), "APv/EHo=");
  EXPECT_EQ(fromBase64("APv/EHo="), bytes);
  EXPECT_EQ(fromBase64(""), std::string());
  for (std::string_view bad : {"APv/EHo", "APv_EHo=", " APv/EHo=", "APv/EHo==", "A"}) {
    EXPECT_EQ(fromBase64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zv::text
