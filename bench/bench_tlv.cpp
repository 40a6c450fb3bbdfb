// Parsing a realistic acoustic-model package: a ~200 KB model record, silence
// and rejection states, a scoring descriptor, an algorithm configuration and
// five key-phrase models, in a version-1 package with its CRC trailer.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/tlv.h"
#include "tests/support/tlv_builder.h"

namespace {

std::vector<uint8_t> MakePackage() {
  std::vector<TlvRecord> children = {
      TlvRecord::Leaf(kTlvTypeTdnnModel, 0, TlvTestPayload(200 * 1024, 1)),
      TlvRecord::Leaf(kTlvTypeSilenceStates, 0, TlvTestPayload(64, 2)),
      TlvRecord::Leaf(kTlvTypeRejectionStates, 0, TlvTestPayload(64, 3)),
      TlvRecord::Leaf(kTlvTypeScoringDescriptor, 1, TlvTestPayload(32, 4)),
      TlvRecord::Leaf(kTlvTypeAlgoConfig, 2, TlvTestPayload(8, 5)),
  };
  for (uint8_t i = 0; i < 5; ++i) {
    children.push_back(TlvRecord::Leaf(kTlvTypeKpModel, 6, TlvTestPayload(2048, 10 + i)));
  }
  return TlvRecord::Container(kTlvTypePackage, 1, std::move(children)).Serialize();
}

void ParsePackage(benchmark::State& state, bool verify_crc) {
  const std::vector<uint8_t> blob = MakePackage();
  std::array<uint32_t, 256> table;
  BuildCrc32Table(table.data());
  for (auto _ : state) {
    TlvParseContext context{};
    context.verify_crc = verify_crc ? 1 : 0;
    context.crc_table = table.data();
    const uint8_t* next = blob.data();
    const int32_t result =
        ParseTlvElement(blob.data(), blob.data() + blob.size(), &next, &context);
    if (result != kTlvOk || next != blob.data() + blob.size() ||
        context.kp_model_count != 5) {
      state.SkipWithError("package did not parse");
      break;
    }
    benchmark::DoNotOptimize(context);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(blob.size()));
}

void BM_ParsePackageCrcVerified(benchmark::State& state) { ParsePackage(state, true); }
void BM_ParsePackageNoCrc(benchmark::State& state) { ParsePackage(state, false); }

}  // namespace

BENCHMARK(BM_ParsePackageCrcVerified);
BENCHMARK(BM_ParsePackageNoCrc);
