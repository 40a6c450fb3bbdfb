// Binary attribute 1 (the package rule with its in-place model load, the
// storing parse and the copies) on a version-1 package holding a
// 143-256-256-256-292 DNN, beside one CRC-checked parse of the same package;
// the two text forms of the algorithm configuration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/tlv.h"
#include "sdk/algo_config_text.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/validation_rules.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/sdk_records.h"

namespace {

// Measures what it costs to set and to read SDK configuration data, in binary and in text form.
// Package is built on the first call, outside the timed loops, and shared by the two package
// benchmarks. Both report bytes per second over the same size, so the cost of SetAttribute can be
// read against that of a bare checked parse. The two text benchmarks run in opposite directions,
// one from text to payload and one from a record to its description.
const std::vector<uint8_t>& Package() {
  static const std::vector<uint8_t> package =
      test_support::AcousticModelPackageBuilder()
          .Version(1)
          .DnnModel(test_support::WriteDnnModelFile(test_support::MakeRandomDnnModel({143, 256, 256, 256, 292})))
          .SilenceStates({0, 1, 2})
          .RejectionStates({290, 291})
          .Bytes();
  return package;
}

void BM_ParsePackageWithCrc(benchmark::State& state) {
  const std::vector<uint8_t>& package = Package();
  const uint8_t* end = package.data() + package.size();
  for (auto _ : state) {
    TlvParseContext context{};
    context.verify_crc = 1;
    context.crc_table = SdkCrc32Table();
    const uint8_t* next = package.data();
    // Success alone is not enough: next must also land on end, which shows that the package is one
    // element with no bytes left over. The break is needed because SkipWithError does not leave a
    // loop that is already running.
    if (ParseTlvElement(package.data(), end, &next, &context) != kTlvOk || next != end) {
      state.SkipWithError("package did not parse");
      break;
    }
    benchmark::DoNotOptimize(context);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(package.size()));
}
BENCHMARK(BM_ParsePackageWithCrc);

void BM_SetAcousticModelAttribute(benchmark::State& state) {
  const std::vector<uint8_t>& package = Package();
  SdkConfiguration configuration;
  SdkConfigurationHandler handler(&configuration);
  for (auto _ : state) {
    // No size is passed, so the length can come only from the package's own bytes. From the second
    // iteration on, the call replaces a model that is already set.
    handler.SetAttribute(kBinAttrAcousticModel, static_cast<const void*>(package.data()));
    benchmark::DoNotOptimize(configuration.acoustic_model.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(package.size()));
}
BENCHMARK(BM_SetAcousticModelAttribute);

void BM_ParseAlgoConfigText(benchmark::State& state) {
  const std::string text =
      "IZubAlgoConfig:mfcc:freq_range:0\\nIZubAlgoConfig:mfcc:mel_filters:0\\n"
      "IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\\nIZubAlgoConfig:kpd:feature_vector_size:13";
  std::vector<uint8_t> payload;
  for (auto _ : state) {
    if (ParseAlgoConfigText(text, &payload) != 0) {
      state.SkipWithError("text did not parse");
      break;
    }
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_ParseAlgoConfigText);

void BM_DescribeAlgoConfig(benchmark::State& state) {
  const std::vector<uint8_t> artifact = test_support::AlgoConfigRecord().RecordBytes();  // 24 bytes
  std::string description;
  for (auto _ : state) {
    // The header pointer stands for the whole record, so the bytes after it must stay in place
    // during the call.
    if (DescribeAlgoConfig(reinterpret_cast<const TlvHeader*>(artifact.data()), &description) != 0) {
      state.SkipWithError("artifact did not describe");
      break;
    }
    benchmark::DoNotOptimize(description.data());
  }
}
BENCHMARK(BM_DescribeAlgoConfig);

}  // namespace
