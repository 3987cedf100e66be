// Single-core rate of the Noise transport cipher (ChaCha20-Poly1305) on 64 KiB messages:
// the raw AEAD, and the framed encryptor/decryptor the connection uses.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

#include "libp2p/noise/cipher.h"
#include "libp2p/noise/handshake.h"

namespace libp2p::noise {
namespace {

// This is 17 bytes more than kMaxPlaintextSize (65536 against 65519), so the framed benchmarks
// seal two frames per message, while the raw ones make a single cipher call.
constexpr std::size_t kMessage = 64 * 1024;

Key benchKey() {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Reports the rate in MiB/s as the run's label, measured by CPU time of this thread.
class Rate {
 public:
  // Counting starts at construction, so each benchmark creates its Rate after the setup and
  // directly before the loop.
  Rate() : start_(std::clock()) {}
  void report(benchmark::State& state, std::size_t perIteration) const {
    const double bytes = static_cast<double>(state.iterations() * perIteration);
    const double seconds = static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // A very short run may end before the clock advances; without this test the division would be
    // by zero.
    if (seconds > 0) {
      char label[48];
      std::snprintf(label, sizeof label, "%.0f MiB/s", bytes / (1024.0 * 1024.0) / seconds);
      state.SetLabel(label);
    }
  }

 private:
  std::clock_t start_;
};

void BM_AeadEncrypt64K(benchmark::State& state) {
  // One cipher serves the whole run, so the loop measures the cost per message without key setup,
  // and the nonce climbs by one each time.
  CipherState cs(benchKey(), CipherState::Direction::kEncrypt);
  Bytes plain(kMessage, 0x5a), out(kMessage + kTagSize);
  const Rate rate;
  for (auto _ : state) {
    if (!cs.encrypt({}, plain, out.data())) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  rate.report(state, kMessage);
}
BENCHMARK(BM_AeadEncrypt64K);

void BM_AeadDecrypt64K(benchmark::State& state) {
  // Pre-encrypt a run of messages so each decryption sees its own nonce.
  constexpr std::size_t kRun = 256;
  CipherState enc(benchKey(), CipherState::Direction::kEncrypt);
  Bytes plain(kMessage, 0x5a);
  std::vector<Bytes> sealed(kRun, Bytes(kMessage + kTagSize));
  // sealed[i] is made under nonce i, so the decryptor must take the messages in index order.
  for (auto& s : sealed) (void)enc.encrypt({}, plain, s.data());
  Bytes out(kMessage);
  CipherState dec(benchKey(), CipherState::Direction::kDecrypt);
  std::size_t i = 0;
  const Rate rate;
  for (auto _ : state) {
    // After 256 messages the decryptor stands at nonce 256, but sealed[0] opens only under nonce
    // 0. The counter and the index therefore go back together.
    if (i == kRun) {
      state.PauseTiming();
      dec.setNonce(0);
      i = 0;
      state.ResumeTiming();
    }
    if (!dec.decrypt({}, sealed[i++], out.data())) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  rate.report(state, kMessage);
}
BENCHMARK(BM_AeadDecrypt64K);

void BM_FramedEncrypt64K(benchmark::State& state) {
  Encryptor enc(benchKey());
  Bytes plain(kMessage, 0x5a), wire;
  // 65536 bytes seal to 65572, well within the reserve, and clear() keeps the capacity, so the
  // loop does not reallocate.
  wire.reserve(2 * kMessage);
  const Rate rate;
  for (auto _ : state) {
    wire.clear();
    if (!enc.encrypt(plain, wire)) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(wire.data());
  }
  rate.report(state, kMessage);
}
BENCHMARK(BM_FramedEncrypt64K);

void BM_FramedRoundTrip64K(benchmark::State& state) {
  Encryptor enc(benchKey());
  // Both ends start at nonce 0 and move two frames per iteration, so they stay in step as long as
  // every iteration decrypts what it encrypted.
  Decryptor dec(benchKey());
  Bytes plain(kMessage, 0x5a), wire, out;
  wire.reserve(2 * kMessage);
  out.reserve(2 * kMessage);
  const Rate rate;
  for (auto _ : state) {
    wire.clear();
    out.clear();
    if (!enc.encrypt(plain, wire) || !dec.decrypt(wire, out)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
  rate.report(state, kMessage);
}
BENCHMARK(BM_FramedRoundTrip64K);

// One complete libp2p Noise handshake, both sides in this thread: the CPU part of
// connection set-up.
void BM_Handshake(benchmark::State& state) {
  // The identities come from constant seeds outside the loop. The X25519 static keys are not
  // given, so each handshake generates its own and that cost is measured.
  const PrivateKey a = *PrivateKey::ed25519FromSeed(Bytes(32, 1));
  const PrivateKey b = *PrivateKey::ed25519FromSeed(Bytes(32, 2));
  const PeerId bId = PeerId::fromPublicKey(b.publicKey());
  for (auto _ : state) {
    auto init = Handshake::create(Role::kInitiator, {a, bId, {}, {}});
    auto resp = Handshake::create(Role::kResponder, {b, {}, {}, {}});
    if (!init || !resp) state.SkipWithError("create failed");
    // The three messages in protocol order. The initiator expects bId, so the peer id comparison
    // is part of the measured work.
    bool ok = resp->readMessage(*init->writeMessage()) &&
              init->readMessage(*resp->writeMessage()) && resp->readMessage(*init->writeMessage());
    auto session = init->finish();
    if (!ok || !session) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(session);
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace libp2p::noise

BENCHMARK_MAIN();
