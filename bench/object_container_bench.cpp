// Sealing and opening a 1 GiB object against the raw ceiling of this machine:
// XChaCha20-Poly1305 over the same bytes plus SHA-256 over the same bytes,
// ceiling = 1 / (1/aead + 1/sha), both measured in this run. Every
// container benchmark reports its bytes per second and its ratio to that
// ceiling (counters "Bps", "ceiling_Bps" and "ratio"), each primitive and
// each container run taken as the best of its passes.
//
// Opening is measured in two forms: the full open (its first pass hashes the
// container for the signature, its second pass decrypts and hashes it again)
// and the open a download makes, whose first pass is the digest taken while
// the container arrived (taken once here, outside the timing). The second
// is the download's decryption and the one compared with the target: it
// does the work of the ceiling, one AEAD and one SHA-256 pass.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_figures.h"
#include "core/aead.h"
#include "core/object_container.h"
#include "core/sha256.h"

namespace sc {
namespace {

constexpr std::uint64_t kObjectBytes = std::uint64_t{1} << 30;

struct Ceiling {
  double aead_bps = 0;
  double sha_bps = 0;
  double ceiling_bps = 0;
};

const Bytes& plaintext() {
  static const Bytes bytes = [] {
    Bytes out(kObjectBytes);
    std::array<std::uint8_t, crypto_stream_chacha20_KEYBYTES> key{};
    std::array<std::uint8_t, crypto_stream_chacha20_NONCEBYTES> nonce{};
    crypto_stream_chacha20(out.data(), out.size(), nonce.data(), key.data());
    return out;
  }();
  return bytes;
}

SecretKey32 fixed_key(std::uint8_t first) {
  SecretKey32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

const ObjectKeyContext kContext{{1}, {2}, 1};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three passes of each primitive over the whole object, 1 MiB at
// a time, as the container uses them.
const Ceiling& ceiling() {
  static const Ceiling measured = [] {
    const Bytes& data = plaintext();
    const SecretKey32 key = fixed_key(3);
    Bytes sealed(kObjectChunkBytes + kAeadTagBytes);
    double best_aead = 1e9;
    double best_sha = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto start = std::chrono::steady_clock::now();
      for (std::uint64_t at = 0; at < data.size(); at += kObjectChunkBytes) {
        AeadNonce nonce{};
        std::memcpy(nonce.data(), &at, sizeof at);
        aead_seal_into(key, nonce, {}, ByteView(data).subspan(at, kObjectChunkBytes), sealed);
        benchmark::DoNotOptimize(sealed.data());
      }
      best_aead = std::min(best_aead, seconds_since(start));
      start = std::chrono::steady_clock::now();
      Sha256 digest;
      for (std::uint64_t at = 0; at < data.size(); at += kObjectChunkBytes) {
        digest.update(ByteView(data).subspan(at, kObjectChunkBytes));
      }
      benchmark::DoNotOptimize(digest.finish());
      best_sha = std::min(best_sha, seconds_since(start));
    }
    Ceiling c;
    c.aead_bps = kObjectBytes / best_aead;
    c.sha_bps = kObjectBytes / best_sha;
    c.ceiling_bps = 1.0 / (1.0 / c.aead_bps + 1.0 / c.sha_bps);
    return c;
  }();
  return measured;
}

// Copies into a buffer sized up front, as a file write from memory would.
class PreparedOutput final : public ObjectOutput {
 public:
  explicit PreparedOutput(Bytes& target) : target_(target) {}
  bool write(ByteView bytes) override {
    if (bytes.size() > target_.size() - used_) return false;
    std::memcpy(target_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  std::size_t used() const { return used_; }

 private:
  Bytes& target_;
  std::size_t used_ = 0;
};

// Like the ceiling, the figure compared is the best of the iterations; the
// mean is reported beside it.
struct Timings {
  double total = 0;
  double best = 1e9;
  std::vector<double> all;
  void add(double seconds) {
    total += seconds;
    best = std::min(best, seconds);
    all.push_back(seconds);
  }
};

using bench::load_average;

// One line for a target on the ratio to the ceiling: the median of the
// iterations, with their minimum and maximum.
void print_target(const char* what, const Timings& timings, double at_least) {
  std::vector<double> ratios;
  for (double seconds : timings.all) ratios.push_back(static_cast<double>(kObjectBytes) / seconds / ceiling().ceiling_bps);
  if (ratios.empty()) return;
  const bench::Spread r = bench::spread_of(ratios);
  std::printf("target: %s | figure %.2f (min %.2f, median %.2f, max %.2f of %zu; load %.1f) | target >= %.2f | %s\n",
              what, r.median, r.min, r.median, r.max, ratios.size(), load_average(), at_least,
              r.median >= at_least ? "PASS" : "FAIL");
  std::fflush(stdout);
}

void report(benchmark::State& state, const Timings& timings) {
  const Ceiling& c = ceiling();
  const double bps = static_cast<double>(kObjectBytes) / timings.best;
  state.SetBytesProcessed(static_cast<std::int64_t>(kObjectBytes * state.iterations()));
  state.counters["Bps"] = bps;
  state.counters["mean_Bps"] =
      static_cast<double>(kObjectBytes) * static_cast<double>(state.iterations()) / timings.total;
  state.counters["ceiling_Bps"] = c.ceiling_bps;
  state.counters["aead_Bps"] = c.aead_bps;
  state.counters["sha_Bps"] = c.sha_bps;
  state.counters["ratio"] = bps / c.ceiling_bps;
}

std::uint64_t stored_size() { return kObjectBytes + kObjectFixedBytes + kObjectChunkTagBytes * (kObjectBytes / kObjectChunkBytes); }

void BM_RawCeiling(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ceiling().ceiling_bps);
  const Ceiling& c = ceiling();
  state.counters["aead_Bps"] = c.aead_bps;
  state.counters["sha_Bps"] = c.sha_bps;
  state.counters["ceiling_Bps"] = c.ceiling_bps;
}

void BM_SealObject(benchmark::State& state) {
  const SecretKey32 account_key = fixed_key(1);
  const SecretKey32 seed = fixed_key(2);
  const Bytes& data = plaintext();
  (void)ceiling();
  Bytes stored(stored_size());
  Timings timings;
  for (auto _ : state) {
    MemoryObjectSource source(data);
    PreparedOutput output(stored);
    const auto start = std::chrono::steady_clock::now();
    const auto sealed = seal_object(output, kContext, account_key, seed, source, data.size(), system_random(),
                                    {static_cast<unsigned>(state.range(0))});
    timings.add(seconds_since(start));
    if (!sealed || output.used() != stored.size()) state.SkipWithError("seal failed");
  }
  report(state, timings);
}

const Bytes& sealed_object() {
  static const Bytes stored = [] {
    auto sealed = seal_object_to_memory(kContext, fixed_key(1), fixed_key(2), plaintext(), system_random());
    return sealed ? std::move(*sealed) : Bytes{};
  }();
  return stored;
}

PublicKey32 signer_of(const SecretKey32& seed) {
  PublicKey32 signer{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(signer.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return signer;
}

// The key of a download's same-bytes checks.
const SameBytesKey& arrival_check_key() {
  static const SameBytesKey key = *SameBytesKey::generate(system_random());
  return key;
}

// The digests a download takes while the container arrives.
const StoredDigests& arrival_digests() {
  static const StoredDigests digests = [] {
    const Bytes& stored = sealed_object();
    const ByteView signed_bytes = ByteView(stored).first(stored.size() - kObjectSignatureBytes);
    Sha256 hash;
    start_object_digest(hash);
    hash.update(signed_bytes);
    SameBytesCheck check(arrival_check_key());
    check.update(signed_bytes);
    return StoredDigests{hash.finish(), check.finish()};
  }();
  return digests;
}

void BM_OpenObject(benchmark::State& state) {
  const SecretKey32 account_key = fixed_key(1);
  const Bytes& data = plaintext();
  (void)ceiling();
  const Bytes& stored = sealed_object();
  const PublicKey32 signer = signer_of(fixed_key(2));
  Bytes opened(data.size());
  Timings timings;
  for (auto _ : state) {
    MemoryObjectInput input(stored);
    PreparedOutput output(opened);
    const auto start = std::chrono::steady_clock::now();
    const auto result = open_object(input, kContext, account_key, kObjectBytes, signer, output,
                                    {static_cast<unsigned>(state.range(0))});
    timings.add(seconds_since(start));
    if (!result || output.used() != data.size()) state.SkipWithError("open failed");
  }
  report(state, timings);
}

// The open a download makes: the first pass is the digest taken on arrival.
void BM_OpenObjectArrivalDigest(benchmark::State& state) {
  const SecretKey32 account_key = fixed_key(1);
  const Bytes& data = plaintext();
  (void)ceiling();
  const Bytes& stored = sealed_object();
  const StoredDigests& digests = arrival_digests();
  const PublicKey32 signer = signer_of(fixed_key(2));
  Bytes opened(data.size());
  Timings timings;
  for (auto _ : state) {
    MemoryObjectInput input(stored);
    PreparedOutput output(opened);
    const auto start = std::chrono::steady_clock::now();
    const auto result = open_object_with_stored_digest(input, kContext, account_key, kObjectBytes, signer, digests,
                                                       arrival_check_key(), output,
                                                       {static_cast<unsigned>(state.range(0))});
    timings.add(seconds_since(start));
    if (!result || output.used() != data.size()) state.SkipWithError("open failed");
  }
  report(state, timings);
  if (state.range(0) == 0) {
    print_target("opening a sealed 1 GiB object as a download does (digest taken on arrival), no helper threads, "
                 "over the raw ceiling 1/(1/AEAD + 1/SHA-256)",
                 timings, 0.90);
  }
}

BENCHMARK(BM_RawCeiling)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealObject)->ArgName("helpers")->Arg(0)->Arg(3)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenObject)->ArgName("helpers")->Arg(0)->Arg(3)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenObjectArrivalDigest)
    ->ArgName("helpers")
    ->Arg(0)
    ->Arg(3)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sc

BENCHMARK_MAIN();
