// A pushed file over loopback next to what else could move it: 1 GiB pushed with the
// resumable protocol (XXH64 trailer checked, written to disk), the stack's raw one-stream rate
// between the same two hosts, and scp of the same file to a private sshd on a loopback port
// (Debian's OpenSSH server; without it that row is skipped). Prints the figures and ratios.
//   file_push_bench [--quick]      (--quick: 256 MiB)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "client/files/receiver.h"
#include "client/files/sender.h"
#include "core/partfile/partfile.h"
#include "core/proclog/proclog.h"

namespace {

namespace fs = std::filesystem;
using namespace libp2p;
using namespace std::chrono_literals;
using zv::bench::Runner;
using Seconds = std::chrono::duration<double>;

constexpr double kMiB = 1024.0 * 1024.0;
const std::string kSink = "/test/sink/1.0.0";

// Each host gets a fresh Ed25519 identity and a loopback port picked by the kernel (tcp/0), so
// several hosts fit in one process without clashing. The real address is known only after listen,
// which is why callers dial listenAddrs().
HostPtr makeHost(Runner& r) {
  HostOptions o;
  o.identity = *PrivateKey::generateEd25519();
  auto h = *Host::create(r.executor(), o);
  if (!h->listen({*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")})) std::abort();
  return h;
}

// Random bytes, written once.
void makeFile(const fs::path& p, std::size_t bytes) {
  // A fixed seed gives the same bytes on each run.
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(p, std::ios::binary);
  // Each pass refills the block and writes 131,072 words of 8 bytes, so 1 GiB takes 1,024 passes.
  // The min below trims the last write when the size is not a whole number of MiB.
  for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - done, block.size() * 8)));
  }
}

// Answers the receiver's questions with the least a benchmark needs: every peer may push, the
// service is on, and files land in the given folder. Free space is still asked of the real disk.
class Deps final : public zv::files::ReceiverDeps {
 public:
  explicit Deps(std::string dir) : dir_(std::move(dir)) {}
  Task<bool> mayPush(const PeerId&) override { co_return true; }
  bool filesServiceOn() const override { return true; }
  std::string userOf(const PeerId& p) override { return p.toBase58(); }
  void setRecentPeer(const PeerId&, const std::string&) override {}
  std::string receivedDir() const override { return dir_; }
  zv::Result<std::uint64_t> freeBytes(const std::string& d) const override {
    return zv::files::freeBytesOn(d);
  }
  // Keeps the path the receiver chose, because pushAndRaw needs it to hash the stored copy and
  // then delete it.
  void stored(const zv::files::ReceivedFile& f) override { last = f.storedPath; }
  std::string last;

 private:
  std::string dir_;
};

// Lets the file sender open its streams on an existing host. The 20 s deadline covers opening the
// stream, not the transfer that follows.
class Dialer final : public zv::files::PushDialer {
 public:
  explicit Dialer(HostPtr h) : h_(std::move(h)) {}
  Task<zv::Result<StreamPtr>> openPushStream(const PeerId& peer,
                                             std::vector<std::string> protocols) override {
    NewStreamOptions o;
    o.deadline = Clock::now() + 20s;
    co_return co_await h_->newStream(peer, std::move(protocols), o);
  }

 private:
  HostPtr h_;
};

// Median rates in MiB/s.
struct Figures {
  double push = 0, raw = 0;
};

// Runs the raw send and the file push in turn over the same two hosts, so both figures come from
// the same connection set-up and machine load. A failed dial aborts; a failed transfer or a wrong
// copy ends the program, so a returned figure stands for rounds that all succeeded.
Figures pushAndRaw(const fs::path& file, const fs::path& dir, std::size_t bytes, int rounds) {
  // Declared before the hosts, so the runners are destroyed after them: the hosts work on these
  // executors.
  Runner ra(4), rb(4);
  auto a = makeHost(ra), b = makeHost(rb);
  Deps deps((dir / "received").string());
  zv::files::PanelState panel(zv::systemClock());
  zv::files::TransferTable table(zv::systemClock());
  zv::files::NameClaims claims;
  zv::files::Receiver receiver(deps, zv::systemClock(), panel, &table, claims);
  receiver.registerOn(*b);
  b->setStreamHandler(kSink, zv::bench::sink);
  if (!ra.run(a->connect(b->id(), b->listenAddrs(), Clock::now() + 10s))) std::abort();
  Dialer dialer(a);
  zv::partfile::Xxh64 h;
  // The source is hashed once, ahead of the rounds, and each stored copy is compared with this
  // value.
  const auto want = zv::partfile::HashFilePrefix(file.string(), bytes, h);
  std::vector<double> push, raw;
  for (int i = 0; i < rounds; ++i) {
    auto rawRate = ra.run(zv::bench::sendToSink(a, b->id(), kSink, bytes, 120s));
    if (!rawRate) {
      std::fprintf(stderr, "raw stream: %s\n", rawRate.error().text.c_str());
      std::exit(1);
    }
    raw.push_back(*rawRate);
    // The clock covers the whole sendFileOn call, including opening the stream.
    const auto start = Clock::now();
    auto st = ra.run(zv::files::sendFileOn(dialer, zv::systemClock(), b->id(), file.string(),
                                           "bench.bin", static_cast<std::int64_t>(bytes), {}));
    const double secs = Seconds(Clock::now() - start).count();
    if (!st) {
      std::fprintf(stderr, "push: %s\n", st.error().text.c_str());
      std::exit(1);
    }
    // A fresh hash state for each round. Reading the stored file back comes after secs is taken,
    // so it does not lower the push rate.
    zv::partfile::Xxh64 g;
    if (zv::partfile::HashFilePrefix(deps.last, bytes, g).valueOr("") != *want) {
      std::fprintf(stderr, "push: the stored file differs\n");
      std::exit(1);
    }
    // Only one received copy is on disk at a time, even with three rounds.
    fs::remove(deps.last);
    push.push_back(bytes / kMiB / secs);
  }
  // Both hosts close while the receiver and its tables still exist, since b holds the handlers the
  // receiver registered.
  a->close();
  b->close();
  return {zv::bench::median(push), zv::bench::median(raw)};
}

// Gives the shell's exit status, 0 for success, or -1 when the command did not exit normally.
// Callers can therefore treat any nonzero result as failure.
int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the port for sshd to bind.
unsigned short freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

// scp to an sshd of our own: scratch host and user keys, a loopback port, this user.
double scpRate(const fs::path& file, const fs::path& dir, std::size_t bytes) {
  const std::string sshd = "/usr/sbin/sshd";
  if (!fs::exists(sshd) || run("command -v scp >/dev/null && command -v ssh-keygen >/dev/null")) {
    return -1;
  }
  const fs::path d = dir / "ssh";
  fs::create_directories(d);
  fs::create_directories("/run/sshd");  // the privilege-separation folder sshd insists on
  const std::string q = "'" + d.string() + "'";
  if (run("ssh-keygen -q -t ed25519 -N '' -f " + q +
          "/host >/dev/null && ssh-keygen -q -t "
          "ed25519 -N '' -f " +
          q + "/user >/dev/null && cp " + q + "/user.pub " + q + "/authorized")) {
    return 0;
  }
  const unsigned short port = freePort();
  {
    // The enclosing block closes the stream, so the configuration is fully on disk before the
    // child starts sshd.
    std::ofstream cfg(d / "sshd_config");
    cfg << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << (d / "host").string()
        << "\nAuthorizedKeysFile " << (d / "authorized").string()
        << "\nPasswordAuthentication no\nStrictModes no\nUsePAM no\nPidFile "
        << (d / "sshd.pid").string() << "\nSubsystem sftp internal-sftp\nLogLevel ERROR\n";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string cfg = (d / "sshd_config").string();
    // With -D sshd stays in the foreground, so pid is the daemon itself and can be signalled and
    // reaped below.
    execl(sshd.c_str(), sshd.c_str(), "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit leaves without running the parent's exit handlers or
    // flushing its copied stdio buffers.
    _exit(127);
  }
  // BatchMode turns a password prompt into a failure instead of a hang. The scratch host key is
  // new to ssh, so it is accepted unasked and recorded in /dev/null, not in the user's own list.
  const std::string ssh = "-P " + std::to_string(port) + " -i " + q +
                          "/user -o BatchMode=yes -o StrictHostKeyChecking=no "
                          "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
  // Wait until it answers.
  int ready = 1;
  // Tries a tiny copy up to 100 times with 50 ms before each, so about 5 s of waiting plus the
  // time of the attempts.
  for (int i = 0; i < 100 && ready != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    ready = run("scp -q " + ssh + " " + q + "/user.pub 127.0.0.1:" + q + "/probe 2>/dev/null");
  }
  double rate = 0;
  if (ready == 0) {
    // The measured time includes starting scp and its handshake as well as the data.
    const auto start = Clock::now();
    if (run("scp -q " + ssh + " '" + file.string() + "' 127.0.0.1:" + q + "/copy.bin") == 0) {
      rate = bytes / kMiB / Seconds(Clock::now() - start).count();
    }
  }
  // Runs whether or not the copy worked, so no sshd outlives the function; waitpid also keeps the
  // child from staying a zombie.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  zv::proclog::SetOutput({});  // the receiver's log lines are not figures
  // The product fits 32-bit unsigned arithmetic: 1024 * 1024 * 1024 is 1,073,741,824.
  const std::size_t bytes = (quick ? 256u : 1024u) * 1024 * 1024;
  const fs::path dir = fs::temp_directory_path() / ("file_push_bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "source.bin";
  makeFile(file, bytes);
  const Figures f = pushAndRaw(file, dir, bytes, quick ? 1 : 3);
  const double scp = scpRate(file, dir, bytes);
  fs::remove_all(dir);

  std::printf("file push over loopback, %zu MiB, XXH64 checked (median):\n", bytes >> 20);
  std::printf("  pushed file (/halvik/file/1.1.0)  %8.0f MiB/s\n", f.push);
  std::printf("  raw one-stream rate               %8.0f MiB/s\n", f.raw);
  if (scp > 0) {
    std::printf("  scp to a private sshd             %8.0f MiB/s\n", scp);
  } else if (scp < 0) {
    std::printf(
        "  scp to a private sshd             skipped: Debian's openssh-server is not "
        "installed\n");
  } else {
    std::printf("  scp to a private sshd             failed to run\n");
  }
  // A push at 500 MiB/s beside a raw stream at 625 prints 0.80.
  std::printf("  push / raw stream                 %8.2f  (goal: at least 0.80)\n", f.push / f.raw);
  if (scp > 0)
    std::printf("  push / scp                        %8.2f  (goal: at least 3)\n", f.push / scp);
  return 0;
}
