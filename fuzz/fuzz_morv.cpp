// Arbitrary bytes as a Morv file: creation, Reset and one scored frame with
// every score read; a file that loads also goes through the TDNN provider
// (preparation with 13 values of 8 fraction bits, init, one score with
// buffers of exactly the descriptor's sizes, release).
//
// Input: one byte that forces the inference engine's kernel set
// (fuzz/kernel_sets.h), then the file. The frame's scores must equal those
// of a second model of the same file run with the scalar set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/sdk_logger.h"
#include "fuzz/kernel_sets.h"
#include "nn/morv_acoustic_model.h"
#include "nn/tdnn_scoring_provider.h"

namespace {

// An exact-size heap copy, so that any read past the bytes is seen.
std::unique_ptr<uint8_t[]> Copy(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  return copy;
}

std::unique_ptr<int16_t[]> InputRow(size_t values) {
  std::unique_ptr<int16_t[]> row(new int16_t[values == 0 ? 1 : values]);
  for (size_t i = 0; i < values; ++i) row[i] = static_cast<int16_t>(i * 7919u - 20000u);
  return row;
}

void ThroughTheProvider(const uint8_t* file, uint32_t size) {
  KpdTdnnScoringProvider* provider = KpdTdnnScoringProviderCreate();
  if (provider == nullptr) std::abort();
  if (KpdTdnnScoringProvider::PrepareScoringDescriptor(provider, file, size, 13, 8)) {
    const ScoringDataDescriptor d = provider->record.descriptor;
    ScoringProviderContext& c = provider->scoring_provider;
    if (c.init(c.context, file, size, &d) == 0) {
      std::unique_ptr<int16_t[]> input = InputRow(d.feature_vector_length);
      std::unique_ptr<int32_t[]> scores(
          new int32_t[d.output_vector_length == 0 ? 1 : d.output_vector_length]);
      c.score(c.context, input.get(), scores.get());
      c.reset(c.context);
    }
  }
  TdnnScoringProvider::TdnnRelease(provider);
}

// Creation, Reset and one frame; the status of ProcessFrames and every
// score. Empty when the file does not load.
std::vector<int32_t> ScoreOneFrame(const uint8_t* file, uint32_t length, bool* loaded) {
  std::vector<int32_t> scores;
  std::unique_ptr<MorvAcousticModel> model(MorvAcousticModelCreate(file, length));
  *loaded = model != nullptr;
  if (model == nullptr) return scores;
  model->Reset();
  const int32_t inputs = model->inputVectorSize();
  std::unique_ptr<int16_t[]> row = InputRow(static_cast<size_t>(inputs));
  const int16_t* rows[1] = {row.get()};
  scores.push_back(model->ProcessFrames(0, rows, 1));
  for (int32_t i = 0; i < model->outputVectorSize(); ++i) scores.push_back(model->GetScore(0, i));
  model->ReleaseFrames(1);
  return scores;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SdkLogger::GetInstance().ExchangeMaxLevel(0);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size - 1 > UINT32_MAX) return 0;
  const KernelSet set = fuzz_kernels::ForceNnSet(data[0]);
  std::unique_ptr<uint8_t[]> file = Copy(data + 1, size - 1);
  const uint32_t length = static_cast<uint32_t>(size - 1);
  bool loaded = false;
  const std::vector<int32_t> forced = ScoreOneFrame(file.get(), length, &loaded);
  if (!loaded) return 0;
  if (set != KernelSet::kScalar) {
    UseKernelSet(KernelSet::kScalar);
    if (ScoreOneFrame(file.get(), length, &loaded) != forced || !loaded) std::abort();
    UseKernelSet(set);
  }
  ThroughTheProvider(file.get(), length);
  return 0;
}
