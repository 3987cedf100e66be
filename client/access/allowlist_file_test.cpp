/*
 * Pins the allowlist's byte format and its reading rules. One test compares the encoder's output
 * with a literal text, one sends an entry through encoder and decoder and compares the whole
 * struct, and two feed hand-written JSON to the decoder alone, first for input it tolerates and
 * then for input it must refuse.
 */
#include "client/access/allowlist_file.h"

#include <gtest/gtest.h>

namespace zv::access {
namespace {

TEST(AllowlistFile, WritesEntriesSortedWithKeysInOrderAndEmptiesLeftOut) {
  AuthUser b;
  b.userId = "bbb";
  AuthUser a;
  a.userId = "aaa";
  a.label = "<laptop>";
  a.expires = 1800003600;
  a.visits = 2;
  a.pass = R"({"algo":"argon2id","t":1})";
  a.control = true;
  // A false that was set is written out, while b's untouched field leaves no key, so "false" and
  // "not set" stay distinct.
  a.files = false;
  a.grants["proxy"] = {"until", 1800000000};
  a.grants["chat"] = {"forever", 0};
  a.desktop = true;
  a.scope = FileScope{"", "upload"};
  // b is passed first, so the order of the output proves that the encoder sorts. The pass text
  // goes in as nested JSON, not as a quoted string, and a grant with a zero "until" loses that
  // key.
  EXPECT_EQ(encodeAllowlist({b, a}), R"([
  {
    "user_id": "aaa",
    "label": "\u003claptop\u003e",
    "expires": 1800003600,
    "visits": 2,
    "pass": {
      "algo": "argon2id",
      "t": 1
    },
    "control": true,
    "files": false,
    "grants": {
      "chat": {
        "mode": "forever"
      },
      "proxy": {
        "mode": "until",
        "until": 1800000000
      }
    },
    "desktop": true,
    "scope": {
      "write": "upload"
    }
  },
  {
    "user_id": "bbb"
  }
])");
  EXPECT_EQ(encodeAllowlist({}), "[]");
}

TEST(AllowlistFile, ReadsBackWhatItWrites) {
  AuthUser u;
  u.userId = "12D3KooWexample";
  u.label = "desk \"one\"";
  u.added = "2026-05-04T17:30:00+02:00";
  u.via = "account";
  u.viaSeen = 5;
  u.kind = "Linux";
  u.lastIp = "192.0.2.7";
  u.lastSeen = 6;
  u.proxy = u.shell = true;
  u.pass = R"({"algo":"x","salt":"c2FsdA=="})";
  u.grants["files"] = {"ask", 0};
  u.scope = FileScope{"/srv", ""};
  auto back = decodeAllowlist(encodeAllowlist({u}));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], u);
}

TEST(AllowlistFile, DropsEntriesWithoutIdAndKeepsTheLaterOfTwo) {
  auto users = decodeAllowlist(R"([
    {"user_id": "b", "label": "first"},
    {"label": "no id"},
    null,
    {"user_id": "a", "Label": "any case", "unknown": [1, 2]},
    {"user_id": "b", "label": "second"}
  ])");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  // "b" keeps the first place it had in the file but takes the later entry's values, so it comes
  // before "a".
  EXPECT_EQ((*users)[0].label, "second");
  EXPECT_EQ((*users)[1].label, "any case");
  auto none = decodeAllowlist("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(AllowlistFile, DamagedFilesAreErrorsNotEmptyLists) {
  // The long number is 2^64 - 1, which is above the largest signed 64-bit value and must not wrap
  // to a negative time.
  for (std::string_view bad :
       {"", "[", "{}", "\"x\"", R"([{"user_id": 5}])", R"([{"user_id": "a", "visits": "2"}])",
        R"([{"user_id": "a", "expires": 1.5}])",
        R"([{"user_id": "a", "expires": 18446744073709551615}])",
        R"([{"user_id": "a", "grants": {"chat": "forever"}}])", R"([{"user_id": "a", "files": 1}])",
        R"([7])", R"([{"user_id": "a", "pass": "secret"}])"}) {
    EXPECT_FALSE(decodeAllowlist(bad)) << bad;
  }
}

}  // namespace
}  // namespace zv::access
