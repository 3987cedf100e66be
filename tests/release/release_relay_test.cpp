/*
 * Serves a release from relay hosts in this process and downloads it through
 * downloadReleaseFromRelays, checking the resulting file, the error text, the progress counters
 * and what stays in the destination folder. The fixture writes one release file; relay() adds a
 * host that serves it with its own switches, and download() runs the coroutine to its end against
 * a chosen list of those hosts. The relays share the releases folder, while progress_ and folder_
 * carry over between downloads within a test. The last test goes through RelayDownloadHook instead
 * of calling the download directly.
 */
#include "client/update/release_relay.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/algorithm/hex.hpp>
#include <filesystem>
#include <iterator>

#include "core/json/gojson.h"
#include "core/wire/peer_records.h"
#include "libp2p/testing/hosts.h"
#include "tests/doubles/relay_node.h"
#include "tests/support/files.h"

namespace zv::update {
namespace {

namespace fs = std::filesystem;
using json::Json;
using zv::test::ScratchDir;
using zv::test::slurp;
using zv::test::writeFile;

constexpr std::string_view kName = "zarvane-1.2.3-linux-amd64";

// EVP_Digest sets len to the 32 bytes SHA-256 yields, so the text has 64 lower-case digits.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  boost::algorithm::hex_lower(md, md + len, std::back_inserter(out));
  return out;
}

// Test relays answering "/halvik/release/1.0.0" from one releases folder, each with switches
// of its own, and a client host that is not listening.
class ReleaseRelayTest : public ::testing::Test {
 protected:
  struct Relay {
    libp2p::HostPtr host;
    // Switches and journal live on the heap because the protocol handlers are given the objects
    // themselves: moving a Relay into relays_, or that vector growing, leaves their addresses
    // unchanged.
    std::unique_ptr<doubles::Switches> switches = std::make_unique<doubles::Switches>();
    std::unique_ptr<doubles::Journal> journal = std::make_unique<doubles::Journal>("");
  };

  ReleaseRelayTest() {
    // Three short lines, ending in 0, 7919 and 15838, and then a long run of one letter: 300055
    // bytes that gzip shrinks to a small fraction, so a count of wire bytes cannot be mistaken for
    // the file size.
    for (int i = 0; i < 3; ++i) content_ += "release bytes " + std::to_string(i * 7919) + "\n";
    content_ += std::string(300000, 'z');
    writeFile(releases_.path() / kName, content_);
  }
  // Members are destroyed in reverse order, so relays_ would go before net_. Closing the network
  // here ends the serving while the switches and journals still exist.
  void TearDown() override { net_.close(); }

  presence::PeerAddrs relay(const Json& switches = Json::object()) {
    Relay r;
    r.host = net_.listening();
    EXPECT_TRUE(r.switches->merge(switches));
    doubles::serveRelayProtocols(r.host, {.releasesDir = releases_.path().string()}, *r.switches,
                                 *r.journal);
    // Id and addresses are read before r is moved from. The copy stays usable after a test closes
    // the host, which is how a vanished relay is imitated.
    presence::PeerAddrs out{r.host->id(), r.host->listenAddrs()};
    relays_.push_back(std::move(r));
    return out;
  }

  Result<std::string> download(std::vector<presence::PeerAddrs> list, std::string sha256,
                               ContextPtr ctx = Context::root()) {
    return net_.run(downloadReleaseFromRelays(
        ctx, client_, [list] { return list; }, progress_, std::string(kName), std::move(sha256),
        folder_.path().string()));
  }

  // The files an attempt left in the destination folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // The iteration order is unspecified, so callers compare the number of names and not their
    // sequence.
    for (const auto& e : fs::directory_iterator(folder_.path()))
      names.push_back(e.path().filename());
    return names;
  }

  // What a serving relay sends: the answer line and the gzip data.
  std::int64_t wireBytes(const std::string& file) const {
    const std::string packed = doubles::gzip(file).value();
    // The announced size counts the packed bytes, while the digest is that of the unpacked
    // content.
    wire::ReleaseResp resp{.size = static_cast<std::int64_t>(packed.size()),
                           .sha256 = sha256Hex(content_)};
    return static_cast<std::int64_t>(json::MarshalLine(wire::toJson(resp)).size() + packed.size());
  }

  ScratchDir releases_{"releases"};
  ScratchDir folder_{"update-folder"};
  std::string content_;
  ManualClock clock_;
  // Built on clock_, as client_ is on net_, so each must stay declared after the member it uses.
  ProgressState progress_{clock_};
  libp2p::test::LoopbackHosts net_;
  libp2p::HostPtr client_ = net_.make();
  std::vector<Relay> relays_;
};

TEST_F(ReleaseRelayTest, RefusingRelayIsSkippedAndTheNextOneServes) {
  const auto refusing = relay({{"release_error", "not today"}});
  const auto serving = relay();
  progress_.Begin(0);
  auto path = download({refusing, serving}, sha256Hex(content_));
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(fs::path(*path).parent_path(), folder_.path());
  EXPECT_TRUE(fs::path(*path).filename().string().starts_with(".halvik-update-relay-"));
  EXPECT_EQ(slurp(*path), content_);
  // Exactly one file: the refused attempt left nothing beside the finished download.
  EXPECT_EQ(leftovers().size(), 1u);
  // The refusal's bytes were taken back: the progress holds exactly the second relay's.
  EXPECT_EQ(progress_.view().done, wireBytes(content_));
  // The total covers the gzip data alone, whereas done also includes the answer line, so done ends
  // above total by the length of that line.
  EXPECT_EQ(progress_.view().total, doubles::gzip(content_).value().size());
}

TEST_F(ReleaseRelayTest, WrongBodyIsAMismatchAndLeavesNoFile) {
  const auto lying = relay({{"release_wrong_body", true}});
  progress_.Begin(0);
  const std::string want = sha256Hex(content_);
  auto path = download({lying}, want);
  ASSERT_FALSE(path);
  // The lying relay's body unpacks to the content with kTampered appended, so the digest it should
  // produce can be computed here.
  const std::string got = sha256Hex(content_ + std::string(doubles::kTampered));
  // Both digests are cut to their first 12 of 64 digits in the message.
  EXPECT_EQ(path.error().text,
            "sha256 mismatch: got " + got.substr(0, 12) + " want " + want.substr(0, 12));
  EXPECT_TRUE(leftovers().empty());
  // The bytes did arrive, but a failed attempt gives back what it had added to the progress.
  EXPECT_EQ(progress_.view().done, 0);
}

TEST_F(ReleaseRelayTest, AnswerWithoutTheNewlineAndAnUpperCaseDigestStillVerify) {
  const auto terse = relay({{"release_no_newline", true}});
  std::string upper = sha256Hex(content_);
  // toupper is undefined for negative char values, hence the cast to unsigned char. Only the
  // digits a to f change, so this is the same digest in another spelling.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = download({terse}, upper);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(slurp(*path), content_);
}

TEST_F(ReleaseRelayTest, FailuresReportTheirStage) {
  // Every relay failed: the last one's error. A relay that has gone fails to dial.
  const auto busy = relay({{"release_error", "busy"}});
  const auto gone = relay();
  // relays_.back() is the relay created on the line before; its address list was already copied
  // into gone.
  relays_.back().host->close();
  // The same two relays are tried in both orders, which shows that the reported error follows the
  // position in the list and not the kind of failure.
  auto r = download({gone, busy}, sha256Hex(content_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "relay: busy");
  r = download({busy, gone}, sha256Hex(content_));
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest of the text comes from the failed dial.
  EXPECT_TRUE(r.error().text.starts_with("dial: ")) << r.error().text;

  r = download({}, sha256Hex(content_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "release-via-relay: no known relays");

  // A context that has ended stops the loop before the next relay is asked.
  const auto untouched = relay();
  auto ctx = Context::root();
  // Cancelled before the download starts, so the relay's empty journal below shows that it was
  // never contacted.
  ctx->cancel();
  r = download({untouched}, sha256Hex(content_), ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Errc::kCancelled);
  EXPECT_TRUE(relays_.back().journal->entries("relay").empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ReleaseRelayTest, InstalledHookUsesTheLastRelayList) {
  RelayDownloadHook hook;
  EXPECT_FALSE(hook.current());
  const auto serving = relay();
  // Records which list source was called, in order, so the test can tell whose wiring is in
  // effect.
  std::vector<std::string> asked;
  // The listener installs its hook first; the dialer side's, built later, replaces it.
  wireReleaseFromRelay(
      hook, client_,
      [&] {
        asked.push_back("listener");
        return std::vector<presence::PeerAddrs>{};
      },
      progress_);
  wireReleaseFromRelay(
      hook, client_,
      [&] {
        asked.push_back("dialer");
        return std::vector<presence::PeerAddrs>{serving};
      },
      progress_);
  auto downloader = hook.current();
  ASSERT_TRUE(downloader);
  auto path = net_.run((*downloader)(Context::root(), std::string(kName), sha256Hex(content_),
                                     folder_.path().string()));
  ASSERT_TRUE(path) << path.error().text;
  // One entry means the replaced wiring was not consulted at all, not even as a fallback.
  EXPECT_EQ(asked, std::vector<std::string>{"dialer"});

  // Without a host the downloader is not ready and reads no list.
  wireReleaseFromRelay(
      hook, {},
      [&] {
        asked.push_back("hostless");
        return std::vector<presence::PeerAddrs>{serving};
      },
      progress_);
  auto r =
      net_.run((*hook.current())(Context::root(), std::string(kName), "", folder_.path().string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "release-via-relay: not ready");
  // Still the single "dialer" entry from the earlier download.
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace zv::update
