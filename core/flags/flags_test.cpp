/*
 * Runs argument lists through a small flag set and compares the resulting values, left-over
 * arguments, exit codes and printed text. The tables hold one case per spelling or error, and a
 * case gets its own Fixture, so no value or output carries over from the one before. Output goes
 * to a string stream, which lets the tests check the exact wording and also that success prints
 * nothing.
 */
#include "core/flags/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zv::flags {
namespace {

// A set with one flag of each kind. The pointers lead into set and set writes to out, so the three
// belong together and a Fixture is used where it was built.
struct Fixture {
  std::ostringstream out;
  FlagSet set{"zarvane"};
  std::string* ui;
  bool* install;
  int64_t* port;
  Fixture() {
    // Redirected first, since the set would otherwise print to standard error.
    set.setOutput(&out);
    ui = set.stringFlag("ui", "auto", "the front end");
    install = set.boolFlag("install", false, "register as a service");
    port = set.intFlag("port", 0, "listen port (0 = a random one)");
  }
};

TEST(FlagSet, ParsesTheSpellingsGoAccepts) {
  // The middle fields are the values expected after parsing; a flag absent from args must still
  // hold its default.
  struct Case {
    std::vector<std::string> args;
    std::string ui;
    bool install;
    int64_t port;
    std::vector<std::string> rest;
  };
  // Among the less obvious cases, a repeated flag keeps its last value, so T followed by 0 ends as
  // false, and "--" is dropped from the left-over arguments while "-" stays in them.
  const Case cases[] = {
      {{}, "auto", false, 0, {}},
      {{"-ui", "webui"}, "webui", false, 0, {}},
      {{"--ui", "webui"}, "webui", false, 0, {}},
      {{"-ui=webui"}, "webui", false, 0, {}},
      {{"--ui=webui"}, "webui", false, 0, {}},
      {{"-ui="}, "", false, 0, {}},
      {{"-ui", "-port"}, "-port", false, 0, {}},  // a text flag takes the next word as it is
      {{"-ui=a=b"}, "a=b", false, 0, {}},
      {{"-install"}, "auto", true, 0, {}},
      {{"-install=false"}, "auto", false, 0, {}},
      {{"-install=T", "-install=0"}, "auto", false, 0, {}},
      {{"-install", "false"}, "auto", true, 0, {"false"}},  // a switch never takes the next word
      {{"-port", "4101"}, "auto", false, 4101, {}},
      {{"-port=0x10"}, "auto", false, 16, {}},
      {{"-port=010"}, "auto", false, 8, {}},
      {{"-port=-1_000"}, "auto", false, -1000, {}},
      {{"-port", "5", "extra", "-install"}, "auto", false, 5, {"extra", "-install"}},
      {{"--", "-install"}, "auto", false, 0, {"-install"}},
      {{"-", "-install"}, "auto", false, 0, {"-", "-install"}},
      {{"-ui", "a", "-ui", "b"}, "b", false, 0, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.set.parse(c.args);
    // Stops at the first refused case, because the values below mean nothing after an error.
    ASSERT_TRUE(st) << testing::PrintToString(c.args) << ": " << st.error().text;
    EXPECT_EQ(*f.ui, c.ui) << testing::PrintToString(c.args);
    EXPECT_EQ(*f.install, c.install) << testing::PrintToString(c.args);
    EXPECT_EQ(*f.port, c.port) << testing::PrintToString(c.args);
    EXPECT_EQ(f.set.args(), c.rest) << testing::PrintToString(c.args);
    EXPECT_TRUE(f.out.str().empty());
  }
}

TEST(FlagSet, ReportsErrorsWithGoTextsAndExitCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The expected texts name the flag with a single dash however it was typed, as "--nope=1" shows.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-ui"}, "flag needs an argument: -ui"},
      {{"---ui"}, "bad flag syntax: ---ui"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      // Quoted as Go's %q does: a byte that is not UTF-8 and a control byte are escaped, a
      // printable non-ASCII character is not.
      {{"-port=\xff\t\u00e9"}, "invalid value \"\\xff\\t\u00e9\" for flag -port: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto code = f.set.parseOrExitCode(c.args);
    // An empty result would mean that the arguments were accepted, and there would be no code to
    // compare.
    ASSERT_TRUE(code.has_value()) << c.error;
    EXPECT_EQ(*code, 2) << c.error;
    // The problem first, then the usage text.
    EXPECT_EQ(f.out.str().rfind(c.error + "\nUsage of zarvane:\n", 0), 0u) << f.out.str();
  }
}

TEST(FlagSet, HelpPrintsTheUsageSortedByNameAndExitsZero) {
  for (std::string h : {"-h", "-help", "--help"}) {
    Fixture f;
    // These are added after ui, install and port, so the sorted output below cannot come from
    // registration order.
    f.set.stringFlag("channels", "relay-wss,nat", "outbound channels");
    f.set.boolFlag("v", false, "short switch");
    f.set.stringFlag("pprof", "", "serve profiles on this `addr`");
    std::vector<std::string> args{h};
    EXPECT_EQ(f.set.parseOrExitCode(args), 0);
    // Covers the layout rules together: -v stays on one line, the quoted addr replaces the word
    // "string", and the defaults false, 0 and empty text are left out. The "(0 = a random one)" is
    // part of the help text itself.
    EXPECT_EQ(f.out.str(),
              "Usage of zarvane:\n"
              "  -channels string\n    \toutbound channels (default \"relay-wss,nat\")\n"
              "  -install\n    \tregister as a service\n"
              "  -port int\n    \tlisten port (0 = a random one)\n"
              "  -pprof addr\n    \tserve profiles on this addr\n"
              "  -ui string\n    \tthe front end (default \"auto\")\n"
              "  -v\tshort switch\n");
  }
}

TEST(FlagSet, AFlagNamedHelpIsAnOrdinaryFlag) {
  Fixture f;
  bool* help = f.set.boolFlag("help", false, "mine");
  std::vector<std::string> args{"-help"};
  // nullopt tells the caller to go on: the registered flag is found before the built-in help is
  // considered.
  EXPECT_EQ(f.set.parseOrExitCode(args), std::nullopt);
  EXPECT_TRUE(*help);
  EXPECT_TRUE(f.set.wasSet("help"));
  // ui is registered but was not given, so it counts as not set although it holds a default.
  EXPECT_FALSE(f.set.wasSet("ui"));
}

}  // namespace
}  // namespace zv::flags
