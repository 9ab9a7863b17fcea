// How long the update check holds its thread checking an installer: the minisign
// signature (prehashed and legacy) and the SHA-256 digest, for installer sizes up
// to the 64 MiB cap.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "updates/signature.h"
#include "updates/testing/minisign_keys.h"

namespace {

using updates::testing::Kind;
using updates::testing::TestKey;

// Key, installer and signature are made before the loop, so the timing covers the check alone. The
// size argument has to be at least 2, because the two bytes of the "MZ" prefix are taken off it.
void verify(benchmark::State& state, Kind kind) {
  const TestKey key;
  // The prefix counts towards the size: for 1 << 20 the fill is 1048574 bytes and the whole is
  // 1048576, which keeps the byte rate below exact.
  const std::string installer = "MZ" + std::string(static_cast<size_t>(state.range(0)) - 2, '\x5a');
  const std::string setting = key.public_key_setting();
  const std::string sig = key.sign(installer, kind);
  for (auto _ : state) {
    auto r = updates::verify_update_signature_with_key(setting, installer, sig);
    if (!r.ok()) state.SkipWithError("did not verify");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_VerifyPrehashed(benchmark::State& s) { verify(s, Kind::prehashed); }
void BM_VerifyLegacy(benchmark::State& s) { verify(s, Kind::legacy); }

// The digest on its own, over the same fill byte, to set beside the signature times at 64 << 20
// (67108864 bytes).
void BM_Sha256(benchmark::State& state) {
  const std::string installer(static_cast<size_t>(state.range(0)), '\x5a');
  unsigned char d[crypto_hash_sha256_BYTES];
  for (auto _ : state) {
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(installer.data()), installer.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_VerifyPrehashed)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyLegacy)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
