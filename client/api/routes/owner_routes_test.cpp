// The owner's settings, invite and user routes over a real allowlist and settings file in a
// scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/access/auth_manager.h"
#include "client/access/decisions.h"
#include "client/api/routes/routes.h"
#include "client/node/settings.h"
#include "core/json/gojson.h"
#include "tests/support/files.h"

namespace zv::api {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The fixture's clock starts here, and the expected times are counted from it: an invite's 600
// seconds end at 1800000600.
constexpr std::int64_t kNow = 1'800'000'000;
// Both ids end in the same ten characters, so both shorten to "…sameTail10". They differ earlier,
// where A sorts below B, and the grant test relies on that to know which one is chosen.
const std::string kLongA = "12D3KooWAAAAAAAAsameTail10";
const std::string kLongB = "12D3KooWBBBBBBBBsameTail10";

// Drives the handlers directly, without a socket. scratch_ and clock_ are declared before auth_
// and settings_, so they are destroyed after the objects that use them.
class OwnerRoutes : public ::testing::Test {
 protected:
  // auth_ and settings_ must exist before the routes are registered, because the routes receive
  // plain pointers to them. The handler is taken last, after both groups are in.
  void SetUp() override {
    access::AuthManager::Options o;
    o.path = (scratch_.path() / "authorized-users.json").string();
    o.clock = &clock_;
    o.log = [](std::string_view) {};
    auth_ = std::make_unique<access::AuthManager>(std::move(o));
    settings_ = std::make_unique<node::Settings>(
        (scratch_.path() / "listener-dir.json").string(),
        node::SettingsValues{scratch_.path().string(), {}, "", "", ""}, node::listenerDirPrefs{},
        nullptr);
    // A fixed token in place of a random one lets the tests compare whole answers.
    auto token = [] { return Result<std::string>("mfrggzdfmztwq2lknnwg23tpobyxe43u"); };
    // Records each request to end running work as "user/capability". An empty user leaves just
    // "/files".
    auto end = [this](std::string_view user, std::string_view cap) {
      ended_.push_back(std::string(user) + "/" + std::string(cap));
    };
    auto log = [this](std::string_view l) { lines_.emplace_back(l); };
    registerSettingsRoutes(web_, {settings_.get(), token, end, log});
    registerAccessRoutes(web_, {auth_.get(), settings_.get(), nullptr, token, end, &clock_, log});
    handler_ = web_.Handler();
  }
  // Sends a GET through the handler and returns the parsed answer. A body that is not JSON comes
  // back as a JSON string, so a failed comparison shows its text.
  Json get(std::string path, std::string query = "") {
    http::Request req;
    req.method = "GET";
    req.path = std::move(path);
    req.rawQuery = std::move(query);
    req.target = req.path + "?" + req.rawQuery;
    http::Response w;
    handler_(req, w);
    auto j = json::Parse(w.body);
    return j ? *j : Json(w.body);
  }
  void listUser(const std::string& id) {
    // An ASSERT in a helper leaves only the helper, so the calling test goes on after a failure
    // here.
    ASSERT_TRUE(auth_->EnsureCapability(id, "", "chat", access::Requester::kOwner));
  }

  test::ScratchDir scratch_{"ownerroutes"};
  ManualClock clock_{fromUnixSeconds(kNow)};
  std::unique_ptr<access::AuthManager> auth_;
  std::unique_ptr<node::Settings> settings_;
  listenerWeb web_;
  http::Handler handler_;
  std::vector<std::string> ended_, lines_;
};

TEST_F(OwnerRoutes, SettingsChangeAndAnswerTheirValues) {
  // A plain file gives the folder setting a path that exists but is not a folder.
  test::writeFile(scratch_.path() / "file", "x");
  struct Case {
    std::string path, query, want;
  };
  const std::string folder = scratch_.path().string();
  // The cases share one settings object and run in order, so later ones build on earlier ones.
  // "room:%20abcd%20efgh" decodes to "room: abcd efgh", from which only "abcd" is kept; two spaces
  // then clear the code again. For the file mode, an empty query only reads and "yes" does not
  // count as on.
  const Case cases[] = {
      {"/api/settings/dir", "value=", R"({"dir_root":")" + folder + "\"}"},
      {"/api/settings/dir", "value=" + folder + "/file",
       R"({"error":"not a valid folder: )" + folder + "/file\"}"},
      {"/api/settings/roomcode", "value=room:%20abcd%20efgh",
       R"({"room_public":false,"room_token":"abcd"})"},
      {"/api/settings/roomcode", "value=%20%20", R"({"room_public":true,"room_token":""})"},
      {"/api/settings/roomname", "value=%20Home%20", R"({"room_name":"Home"})"},
      {"/api/settings/name", "value=", R"({"server_name":")" + node::systemHostName() + "\"}"},
      {"/api/files/mode", "", R"({"on":true})"},
      {"/api/files/mode", "on=yes", R"({"on":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get(c.path, c.query).dump(), c.want) << c.path << "?" << c.query;
  // The first logged line comes from the pasted room code, and it shows only the last three
  // characters of "abcd".
  EXPECT_EQ(lines_[0],
            "[input] room code: using the code …bcd from the pasted text; the rest was left out");
  // Of all the cases, only switching the file mode off ends running work, and it names no user.
  EXPECT_EQ(ended_, std::vector<std::string>{"/files"});
  auto made = get("/api/settings/roomcode/new");
  EXPECT_EQ(made["room_token"], "mfrggzdfmztwq2lknnwg23tpobyxe43u");
  // Setting a blank name was answered with the host name, but the settings list shows the stored
  // value, which is still empty.
  EXPECT_EQ(
      get("/api/settings").dump(),
      R"({"dir_root":")" + folder +
          R"(","room_name":"Home","room_public":false,"room_token":"mfrggzdfmztwq2lknnwg23tpobyxe43u","server_name":""})");
}

TEST_F(OwnerRoutes, AnInviteMakesTheCircleFirstAndListsWithoutItsCode) {
  // The settings start with no room token, so the refused path shows that the circle is made
  // before the root is checked.
  EXPECT_EQ(get("/api/invites/new", "root=relative/path")["error"],
            "that has to be a full path, starting from the drive or /");
  // The circle made for the failed invite stays.
  EXPECT_EQ(settings_->roomToken(), "mfrggzdfmztwq2lknnwg23tpobyxe43u");
  // Two hours give 2 * 3600 = 7200 seconds of access, separate from the 600 seconds in which the
  // invite can be redeemed. "allow" is not taken as a grant, so chat comes out as "deny" like the
  // capabilities that were not named.
  auto inv = get("/api/invites/new",
                 "dur=hours&hours=2&g_files=until&g_chat=allow&g_shell=ask&"
                 "write=full&kind=browser");
  EXPECT_EQ(inv["valid"], 7200);
  EXPECT_EQ(inv["ttl"], 600);
  EXPECT_EQ(inv["expires"], kNow + 600);
  EXPECT_EQ(
      inv["grants"].dump(),
      R"({"admin":"deny","chat":"deny","control":"deny","desktop":"deny","files":"until","proxy":"deny","shell":"ask"})");
  EXPECT_EQ(inv["kind"], "browser");
  EXPECT_EQ(inv["write"], "full");
  EXPECT_EQ(lines_.back(),
            "[invite] issued a one-time invite; redeemable for 10m0s, then grants access for "
            "2h0m0s (the shared folder, full): map[admin:deny chat:deny control:deny "
            "desktop:deny files:until proxy:deny shell:ask]");
  // After 100 of the 600 seconds, the row must show 500 left while issued and expires stay the
  // same.
  clock_.advance(100s);
  auto rows = get("/api/invites");
  ASSERT_EQ(rows.size(), 1u);
  // Comparing the row's whole text also shows that no extra field, such as the code, is listed.
  EXPECT_EQ(rows[0].dump(), R"({"key":")" + inv["key"].get<std::string>() +
                                R"(","issued":1800000000,"expires":1800000600,"left":500,)"
                                R"("valid":7200,"grants":)" +
                                inv["grants"].dump() + R"(,"write":"full","kind":"browser"})");
  // The key is sent with a leading space and must still match. The unknown key after it answers
  // false, and the last log line is still the one from the real cancellation.
  EXPECT_EQ(get("/api/invites/revoke", "key=%20" + inv["key"].get<std::string>()).dump(),
            R"({"ok":true})");
  EXPECT_EQ(get("/api/invites/revoke", "key=nothing").dump(), R"({"ok":false})");
  EXPECT_EQ(lines_.back(), "[invite] an outstanding invite was cancelled");
}

TEST_F(OwnerRoutes, GrantsAndScopesCheckInOrderAndFindUsersByShortIds) {
  listUser(kLongA);
  listUser(kLongB);
  listUser("short");
  struct Case {
    std::string path, query, want;
  };
  // Each refused case holds more than one fault where it can, to fix the order of checks:
  // capability, then mode, then user, and for a scope the folder before the user. " chat" is
  // refused because of its space and "Forever" because of its capital. %E2%80%A6 is the "…" of a
  // short id; without it, "hort" does not match "short".
  const Case cases[] = {
      {"/api/grant", "id=nobody&cap=%20chat&mode=bad", R"({"error":"unknown capability"})"},
      {"/api/grant", "id=nobody&cap=chat&mode=Forever", R"({"error":"unknown permission state"})"},
      {"/api/grant", "id=nobody&cap=chat&mode=ask",
       R"({"error":"no authorized peer matches that id"})"},
      {"/api/grant", "id=%E2%80%A6sameTail10&cap=files&mode=until",
       R"({"cap":"files","mode":"until","id":"…sameTail10"})"},
      {"/api/grant", "id=hort&cap=files&mode=deny",
       R"({"error":"no authorized peer matches that id"})"},
      {"/api/users/scope", "id=short&write=", R"({"error":"unknown write mode"})"},
      {"/api/users/scope", "id=nobody&write=full&root=/no/such/folder",
       R"({"error":"there is no folder at /no/such/folder on this machine"})"},
      {"/api/users/scope",
       "id=%20short&write=upload&root=", R"({"id":" short","root":"","write":"upload"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.path, c.query).dump(), c.want) << c.query;
  // Of two ids with the same short form, the lower one was chosen.
  EXPECT_EQ(auth_->UserGrant(kLongA, "files"), (access::AuthGrant{"until", kNow + 3600}));
  EXPECT_EQ(auth_->UserGrant(kLongB, "files").mode, "deny");
  // The scope was sent for " short" and the answer repeats that space, yet the change must reach
  // the user "short".
  EXPECT_EQ(auth_->UserFileScope("short"), (access::FileScope{"", "upload"}));
  EXPECT_EQ(lines_.back(), "[auth] file scope for short: the shared folder (upload)");
  // Nothing has been taken from a user so far: the grants either widened access or were refused.
  // Only the deny that follows ends something.
  EXPECT_TRUE(ended_.empty());
  get("/api/grant", "id=short&cap=shell&mode=deny");
  EXPECT_EQ(ended_, std::vector<std::string>{"short/shell"});
}

TEST_F(OwnerRoutes, UsersListExpireAndGo) {
  listUser(kLongA);
  // An unknown id must be refused even though the duration is valid.
  EXPECT_EQ(get("/api/users/expiry", "id=nobody&dur=week").dump(),
            R"({"error":"no such peer on the list"})");
  // A week is 7 * 86400 = 604800 seconds, which added to 1800000000 gives 1800604800.
  EXPECT_EQ(get("/api/users/expiry", "id=%E2%80%A6sameTail10&dur=week").dump(),
            R"({"ok":true,"expires":1800604800})");
  auto rows = get("/api/users");
  ASSERT_EQ(rows.size(), 1u);
  // Rows carry the short form, not the full id, so a page can only send the short form back. That
  // is why the routes accept it.
  EXPECT_EQ(rows[0]["user_id"], "…sameTail10");
  EXPECT_EQ(rows[0]["label"], "…sameTail10");
  EXPECT_EQ(rows[0]["expires"], 1800604800);
  EXPECT_EQ(rows[0]["grants"]["chat"].dump(), R"({"mode":"forever"})");
  EXPECT_EQ(rows[0]["files"], false);
  EXPECT_EQ(rows[0]["scope_write"], "read");
  // The full id finds the same user, and "perm" is stored as 0, meaning no expiry.
  EXPECT_EQ(get("/api/users/expiry", "id=" + kLongA + "&dur=perm").dump(),
            R"({"ok":true,"expires":0})");
  EXPECT_EQ(lines_.back(), "[auth] …sameTail10 now valid forever");

  EXPECT_EQ(get("/api/users/revoke", "id=nobody").dump(),
            R"({"error":"no authorized peer matches that id"})");
  EXPECT_EQ(lines_.back(), "[auth] revoke: no authorized peer matches \"nobody\"");
  // A revoke answers with the list that remains, which is empty because this was the only user.
  EXPECT_EQ(get("/api/users/revoke", "id=%E2%80%A6sameTail10").dump(), "[]");
  EXPECT_EQ(lines_.back(), "[auth] revoked access for …sameTail10");
  // Seven matches the number of capabilities in an invite's grants.
  EXPECT_EQ(ended_.size(), 7u);  // everything the user had running ends
  EXPECT_EQ(get("/api/users").dump(), "[]");
}

TEST_F(OwnerRoutes, AUserChangeTheListCannotSaveIsAnErrorAndIsNotMade) {
  listUser(kLongA);
  const auto file = scratch_.path() / "authorized-users.json";
  std::filesystem::remove(file);
  // A folder that is not empty cannot be opened as a file or replaced by a rename, so it blocks
  // saving without relying on permissions.
  std::filesystem::create_directories(file / "in-the-way");  // every write of the list fails
  // Read after the file is gone, so it shows the list still held in memory, which the failed
  // changes must leave alone.
  const std::string before = get("/api/users").dump();
  // Each change is valid and names a listed user, so the failing save is the one thing that can
  // refuse it.
  for (auto [path, query] : std::vector<std::pair<std::string, std::string>>{
           {"/api/grant", "id=" + kLongA + "&cap=shell&mode=forever"},
           {"/api/users/scope", "id=" + kLongA + "&write=full"},
           {"/api/users/expiry", "id=" + kLongA + "&dur=week"},
           {"/api/users/revoke", "id=" + kLongA},
       }) {
    // An answer object without "error" gives an empty text, which fails the check below and names
    // the path.
    const std::string error = get(path, query).value("error", "");
    EXPECT_TRUE(error.starts_with("the change could not be saved and was not made: ")) << path;
    EXPECT_NE(error.find("authorized-users.json"), std::string::npos) << error;
    // Checked after each attempt, so a change left half made is caught at the route that made it.
    EXPECT_EQ(get("/api/users").dump(), before) << path;
  }
  EXPECT_TRUE(ended_.empty());  // nothing was taken away, so nothing running ends
  // A user not listed is still told so.
  EXPECT_EQ(get("/api/grant", "id=nobody&cap=chat&mode=ask").dump(),
            R"({"error":"no authorized peer matches that id"})");
}

}  // namespace
}  // namespace zv::api
