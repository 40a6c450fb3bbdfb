// Both DNN model loaders over arbitrary bytes, each followed by forward
// passes when the model has layers; the stream-loaded model is also trimmed
// and written back, and what the writer produced must load again.
//
// Input: one byte that forces the dot-product set (fuzz/kernel_sets.h), then
// the model file. Every forward pass runs with that set and again with the
// scalar set, and the scores must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/dnn_acoustic_model.h"
#include "engine/dnn_inference.h"
#include "engine/engine_status.h"
#include "engine/memory_pool.h"
#include "fuzz/kernel_sets.h"

namespace {

std::vector<int32_t> Scores(const DnnAcousticModel* model, const std::vector<int16_t>& window,
                            int16_t* input_row) {
  std::vector<int32_t> scores(model->widest_output);
  FeatureRingWindow ring{window.data(), window.data(), window.data() + window.size(),
                         static_cast<uint32_t>(window.size())};
  if (DnnForwardPass(model, ring, input_row, scores.data()) != kEngineSuccess) std::abort();
  return scores;
}

// Two windows (a ramp and the extremes, which saturate the normalisation),
// each scored with the forced set and with the scalar set.
void Score(DnnAcousticModel* model, MemoryPool* pool, DnnDotProductIsa set) {
  if (model->layer_count < 1) return;
  DnnInputBuffer input{};
  if (DnnAcousticModelAllocBuffers(model, pool, &input) != kEngineSuccess) return;
  std::vector<int16_t> ramp(model->header.input_size);
  std::vector<int16_t> extremes(model->header.input_size);
  for (size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<int16_t>(i * 97 - 600);
    extremes[i] = static_cast<int16_t>(i % 3 == 0 ? 32767 : -32768);
  }
  for (const std::vector<int16_t>* window : {&ramp, &extremes}) {
    DnnUseDotProductIsa(set);
    const std::vector<int32_t> forced = Scores(model, *window, input.rows[0]);
    DnnUseDotProductIsa(DnnDotProductIsa::kScalar);
    if (Scores(model, *window, input.rows[0]) != forced) std::abort();
  }
  DnnUseDotProductIsa(set);
}

std::string Write(const DnnAcousticModel* model) {
  std::ostringstream stream(std::ios::binary);
  uint32_t written = 0;
  if (DnnAcousticModelWrite(model, stream, &written) != kEngineSuccess) std::abort();
  std::string bytes = stream.str();
  if (bytes.size() != written) std::abort();
  return bytes;
}

// Every model that loads writes, and what it wrote loads again through both
// loaders and writes the same bytes. The header is written as it was read, so
// the stream loader needs the DNN model type and the in-place one the 2^-24
// scale field, as for any file.
void WritesAndLoadsAgain(const DnnAcousticModel* model) {
  const std::string bytes = Write(model);
  if (model->header.model_type == kAcousticModelTypeDnn) {
    MemoryReader reader(bytes.data(), bytes.size());
    DnnAcousticModel* reloaded = DnnAcousticModelLoad(&reader);
    if (reloaded == nullptr || Write(reloaded) != bytes) std::abort();
    DnnAcousticModelDestroy(reloaded);
  }
  uint32_t scale_bits = 0;
  std::memcpy(&scale_bits, &model->header.scale, sizeof scale_bits);
  if (scale_bits != kDnnModelScaleBits) return;
  std::vector<uint8_t> pool_memory(kDnnReaderMemoryPoolSize);
  MemoryPool pool{};
  MemoryPoolSetUp(&pool, pool_memory.data(), kDnnReaderMemoryPoolSize);
  std::unique_ptr<DnnAcousticModel> in_place(new DnnAcousticModel());
  if (DnnAcousticModelInitFromMemory(in_place.get(), bytes.data(), bytes.size(), &pool) !=
          kEngineSuccess ||
      Write(in_place.get()) != bytes) {
    std::abort();
  }
  DnnAcousticModelRelease(in_place.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t input_size) {
  static const bool quiet = [] {
    SdkLogger::GetInstance().ExchangeMaxLevel(0);
    return true;
  }();
  (void)quiet;
  if (input_size < 1) return 0;
  const DnnDotProductIsa set = fuzz_kernels::ForceDnnSet(input[0]);
  const uint8_t* data = input + 1;
  const size_t size = input_size - 1;

  {
    std::vector<uint8_t> pool_memory(kDnnReaderMemoryPoolSize);
    MemoryPool pool{};
    MemoryPoolSetUp(&pool, pool_memory.data(), kDnnReaderMemoryPoolSize);
    std::unique_ptr<DnnAcousticModel> model(new DnnAcousticModel());
    if (DnnAcousticModelInitFromMemory(model.get(), data, size, &pool) == kEngineSuccess) {
      Score(model.get(), &pool, set);
      WritesAndLoadsAgain(model.get());
    }
    DnnAcousticModelRelease(model.get());
  }

  MemoryReader reader(data, size);
  DnnAcousticModel* loaded = DnnAcousticModelLoad(&reader);
  if (loaded == nullptr) return 0;
  std::vector<uint8_t> pool_memory(65536);
  MemoryPool pool{};
  MemoryPoolSetUp(&pool, pool_memory.data(), static_cast<uint32_t>(pool_memory.size()));
  Score(loaded, &pool, set);
  WritesAndLoadsAgain(loaded);
  const uint16_t kept[] = {0, 2};
  if (DnnAcousticModelTrimOutputs(loaded, kept, 2) == kEngineSuccess) WritesAndLoadsAgain(loaded);
  DnnAcousticModelDestroy(loaded);
  return 0;
}
