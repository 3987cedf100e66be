/*
 * Checks the JSON writer, reader and record mapping against exact text, mostly through tables of
 * inputs and expected results. Several tests pass parsed values back through Marshal, so key order
 * and number form are checked along with content. Two small record types, one nested in the other
 * in several ways, are declared midway and drive the record tests through the shared encode and
 * decode path. The tests share those types but no data, so their order does not matter.
 */
#include "core/json/gojson.h"

#include <gtest/gtest.h>

#include "core/json/record.h"

namespace zv::json {
namespace {

TEST(Marshal, WritesLikeGo) {
  struct Case {
    Json in;
    std::string_view want;
  };
  // Number cases sit on both sides of the switch to exponent form: 1e20 and 0.000001 are plain,
  // 1e21 and 1e-7 are not. 12.5e-10 first comes out as 1.25e-09 and then loses the zero.
  const Case cases[] = {
      {Json(nullptr), "null"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
      {Json("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {Json(std::string("\x01\b\f\n\r\t\x1f\x7f", 8)), "\"\\u0001\\b\\f\\n\\r\\t\\u001f\x7f\""},
      {Json("line\xe2\x80\xa8para\xe2\x80\xa9"), R"("line\u2028para\u2029")"},
      {Json("caf\xc3\xa9 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {Json(2.0), "2"},
      {Json(0.1), "0.1"},
      {Json(-1.5), "-1.5"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(12.5e-10), "1.25e-9"},
      {Json(std::nan("")), "null"},
      {Json(INT64_MIN), "-9223372036854775808"},
      {Json(UINT64_MAX), "18446744073709551615"},
      {Json{{"z", 1}, {"a", Json::array({true, false, nullptr})}, {"m", {{"k", "v"}}}},
       R"({"z":1,"a":[true,false,null],"m":{"k":"v"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.want;
  EXPECT_EQ(MarshalLine(Json{{"ok", true}}), "{\"ok\":true}\n");
}

TEST(Marshal, ReplacesInvalidUtf8InsteadOfThrowing) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  // The first literal is split in two because a C++ hex escape takes every hex digit that follows,
  // so \xffb would be one escape.
  const Case cases[] = {
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                      // truncated two-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // each stray byte is replaced on its own
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(Json(c.in)), c.want);
    Json keyed = Json::object();
    keyed[c.in] = 1;  // keys go through the same escaping
    EXPECT_EQ(Marshal(keyed), "{" + std::string(c.want) + ":1}");
  }
}

TEST(Parse, ReadsValuesAndReportsErrorsWithoutThrowing) {
  auto v = Parse(R"( {"b":1,"a":[1.5,"x"]} )");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Marshal(*v), R"({"b":1,"a":[1.5,"x"]})");  // key order is kept

  // Each of these passes the depth check and needs no repair, so the error comes from the library
  // parser. In the last one the digits are not hex, and the escape is left as it was.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{\"a\" 1}", "\"\\uZZZZ\""}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, Errc::kInvalid);
    EXPECT_NE(r.error().text.find("parse error"), std::string::npos) << r.error().text;
  }
}

TEST(Parse, ReadsInvalidUtf8AsReplacementCharacters) {
  auto v = Parse("{\"t\":\"a\xff\"}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["t"].get<std::string>(), "a\xef\xbf\xbd");
}

TEST(Parse, ReadsUnpairedSurrogateEscapesAsReplacementCharacters) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a proper pair
      {R"("a\ud83db")",
       "a\xef\xbf\xbd"
       "b"},                            // high alone
      {R"("\ude00")", "\xef\xbf\xbd"},  // low alone
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high followed by a non-surrogate
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text;
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  auto keyed = Parse(R"({"\udc00":"\ud800"})");
  ASSERT_TRUE(keyed.ok());
  EXPECT_EQ(Marshal(*keyed), "{\"\xef\xbf\xbd\":\"\xef\xbf\xbd\"}");
}

TEST(Parse, RefusesExcessiveNestingButNotBracketsInStrings) {
  const std::string deep(20000, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "exceeded max depth");
  // The same 20000 brackets count for nothing between quotes, so the depth here is 0.
  EXPECT_TRUE(Parse("\"" + deep + "\"").ok());
  EXPECT_TRUE(Parse(std::string(100, '[') + std::string(100, ']')).ok());
}

TEST(MarshalIndent, IndentsLikeGoAndLeavesStringsAlone) {
  // The inner string holds structural characters, an escaped backslash and an escaped quote, so it
  // would be broken up if Indent lost track of where strings end.
  const Json v = Json::parse(R"({"a":[1,{"b":"x{,}:\\\"y"}],"e":[],"o":{},"n":null})");
  EXPECT_EQ(MarshalIndent(v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x{,}:\\\\\\\"y\"\n    }\n  ],\n"
            "  \"e\": [],\n  \"o\": {},\n  \"n\": null\n}");
  EXPECT_EQ(Parse(MarshalIndent(v)).value(), v);
}

TEST(PutOmitEmpty, LeavesOutEmptyValuesOnly) {
  Json j = Json::object();
  putOmitEmpty(j, "s0", std::string());
  putOmitEmpty(j, "s1", std::string("x"));
  putOmitEmpty(j, "i0", 0);
  putOmitEmpty(j, "i1", -3);
  putOmitEmpty(j, "d0", 0.0);
  putOmitEmpty(j, "b0", false);
  putOmitEmpty(j, "b1", true);
  putOmitEmpty(j, "v0", std::vector<std::string>{});
  // A list with one empty string is not empty: only the length counts, not the elements.
  putOmitEmpty(j, "v1", std::vector<std::string>{""});
  putOmitEmpty(j, "m0", std::map<std::string, int>{});
  putOmitEmpty(j, "j0", Json::object());
  putOmitEmpty(j, "j1", Json(nullptr));
  putOmitEmpty(j, "j2", Json(""));
  putOmitEmpty(j, "j3", Json(0.5));
  EXPECT_EQ(Marshal(j), R"({"s1":"x","i1":-3,"b1":true,"v1":[""],"j3":0.5})");
}

// A small record set that exercises every field kind of the record mapping.
struct Inner {
  double up = 0;
  std::string note;
};
ZV_JSON_RECORD(Inner);
// This overload has no constraint and would accept Outer too. The one for Outer requires its exact
// type, which makes it the better match there.
template <class R, class V>
void fields(R& r, V& v) {
  v("up", r.up, kAlways);
  v("note", r.note, kOmitEmpty);
}
Json toJson(const Inner& r) {
  // The lambda is generic in v, so the same field list serves the encoder here and the decoder in
  // fromJson.
  return encodeRecord(r, [](const Inner& x, auto& v) { fields(x, v); });
}
Status fromJson(const Json& j, Inner& r) {
  return decodeRecord(j, r, [](Inner& x, auto& v) { fields(x, v); });
}

// Covers string, signed, unsigned, bool, list and map fields, plus records held directly,
// optionally and in a list; the floating-point kind comes from Inner.
struct Outer {
  std::string cmd;
  std::int64_t at = 0;
  bool ok = false;
  std::vector<std::string> addrs;
  std::map<std::string, std::int64_t> rtt;
  std::optional<Inner> opt;
  Inner held;
  std::vector<Inner> list;
  std::uint64_t seq = 0;
};
ZV_JSON_RECORD(Outer);
template <class R, class V>
requires std::same_as<std::remove_const_t<R>, Outer>
void fields(R& r, V& v) {
  v("cmd", r.cmd, kAlways);
  v("at", r.at, kOmitEmpty);
  v("ok", r.ok, kOmitEmpty);
  v("addrs", r.addrs, kOmitEmpty);
  v("rtt", r.rtt, kOmitEmpty);
  v("opt", r.opt, kOmitEmpty);
  // A record held by value never counts as empty, so held is written despite kOmitEmpty.
  v("held", r.held, kOmitEmpty);
  v("list", r.list, kAlways);
  v("seq", r.seq, kOmitEmpty);
}
Json toJson(const Outer& r) {
  return encodeRecord(r, [](const Outer& x, auto& v) { fields(x, v); });
}
Status fromJson(const Json& j, Outer& r) {
  return decodeRecord(j, r, [](Outer& x, auto& v) { fields(x, v); });
}

TEST(Record, WritesFieldsInOrderAndLeavesOutEmptyOnes) {
  Outer o;
  EXPECT_EQ(Marshal(toJson(o)), R"({"cmd":"","held":{"up":0},"list":[]})");
  o.cmd = "register";
  o.at = 7;
  o.addrs = {"/ip4/1.2.3.4/tcp/1"};
  // Given as b, a but expected as a, b, because std::map iterates in key order.
  o.rtt = {{"b", 2}, {"a", 1}};
  o.opt = Inner{1.5, "n"};
  o.list = {Inner{}};
  EXPECT_EQ(Marshal(toJson(o)),
            R"({"cmd":"register","at":7,"addrs":["/ip4/1.2.3.4/tcp/1"],"rtt":{"a":1,"b":2},)"
            R"("opt":{"up":1.5,"note":"n"},"held":{"up":0},"list":[{"up":0}]})");
}

TEST(Record, ReadsLeniently) {
  Outer o;
  ASSERT_TRUE(
      unmarshal(R"({"CMD":"list","unknown":[1,{}],"at":null,"opt":{"up":2},"seq":5})", o).ok());
  EXPECT_EQ(o.cmd, "list");  // keys match without regard to case
  EXPECT_EQ(o.at, 0);
  ASSERT_TRUE(o.opt.has_value());
  EXPECT_EQ(o.opt->up, 2);
  EXPECT_EQ(o.seq, 5u);
  // The same record is read again; fields absent from this text keep their values, so only cmd
  // changes.
  ASSERT_TRUE(unmarshal(R"({"cmd":"a","Cmd":"b"})", o).ok());
  EXPECT_EQ(o.cmd, "a");  // an exact match wins
}

TEST(Record, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A wrong element is reported under the key of its list or map, and a wrong field of a nested
  // record under its own key. 9223372036854775808 is one above the int64 maximum, so it arrives
  // unsigned and fails the range check; -1 arrives signed and is refused for seq.
  const Case cases[] = {
      {R"([])", "json: cannot unmarshal array into a record"},
      {R"({"cmd":5})", "json: cannot unmarshal number into field cmd of type string"},
      {R"({"at":1.5})", "json: cannot unmarshal number into field at of type integer"},
      {R"({"at":9223372036854775808})",
       "json: cannot unmarshal number into field at of type integer"},
      {R"({"ok":"true"})", "json: cannot unmarshal string into field ok of type bool"},
      {R"({"addrs":"x"})", "json: cannot unmarshal string into field addrs of type array"},
      {R"({"addrs":[1]})", "json: cannot unmarshal number into field addrs of type string"},
      {R"({"rtt":{"a":"x"}})", "json: cannot unmarshal string into field rtt of type integer"},
      {R"({"held":{"up":"x"}})", "json: cannot unmarshal string into field up of type number"},
      {R"({"seq":-1})", "json: cannot unmarshal number into field seq of type unsigned integer"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto st = unmarshal(c.in, o);
    ASSERT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.error().text, c.want);
  }
}

}  // namespace
}  // namespace zv::json
