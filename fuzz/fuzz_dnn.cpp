// Both DNN model loaders over arbitrary bytes, each followed by one forward
// pass when the model has layers; the stream-loaded model is also trimmed and
// written back, and what the writer produced must load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/sdk_logger.h"
#include "engine/dnn_acoustic_model.h"
#include "engine/dnn_inference.h"
#include "engine/engine_status.h"
#include "engine/memory_pool.h"

namespace {

void ScoreOnce(DnnAcousticModel* model, MemoryPool* pool) {
  if (model->layer_count < 1) return;
  DnnInputBuffer input{};
  if (DnnAcousticModelAllocBuffers(model, pool, &input) != kEngineSuccess) return;
  std::vector<int16_t> window(model->header.input_size);
  for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<int16_t>(i * 97 - 600);
  // One more than needed: a model whose layers have no rows still gets a buffer.
  std::vector<int32_t> scores(model->widest_output + 1);
  FeatureRingWindow ring{window.data(), window.data(), window.data() + window.size(),
                         static_cast<uint32_t>(window.size())};
  if (DnnForwardPass(model, ring, input.rows[0], scores.data()) != kEngineSuccess) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SdkLogger::GetInstance().ExchangeMaxLevel(0);
    return true;
  }();
  (void)quiet;

  {
    std::vector<uint8_t> pool_memory(kDnnReaderMemoryPoolSize);
    MemoryPool pool{};
    MemoryPoolSetUp(&pool, pool_memory.data(), kDnnReaderMemoryPoolSize);
    std::unique_ptr<DnnAcousticModel> model(new DnnAcousticModel());
    if (DnnAcousticModelInitFromMemory(model.get(), data, size, &pool) == kEngineSuccess) {
      ScoreOnce(model.get(), &pool);
    }
    DnnAcousticModelRelease(model.get());
  }

  MemoryReader reader(data, size);
  DnnAcousticModel* loaded = DnnAcousticModelLoad(&reader);
  if (loaded == nullptr) return 0;
  std::vector<uint8_t> pool_memory(65536);
  MemoryPool pool{};
  MemoryPoolSetUp(&pool, pool_memory.data(), static_cast<uint32_t>(pool_memory.size()));
  ScoreOnce(loaded, &pool);
  const uint16_t kept[] = {0, 2};
  if (DnnAcousticModelTrimOutputs(loaded, kept, 2) == kEngineSuccess) {
    std::ostringstream stream(std::ios::binary);
    uint32_t written = 0;
    if (DnnAcousticModelWrite(loaded, stream, &written) != kEngineSuccess) std::abort();
    const std::string bytes = stream.str();
    MemoryReader again(bytes.data(), bytes.size());
    DnnAcousticModel* reloaded = DnnAcousticModelLoad(&again);
    if (reloaded == nullptr || bytes.size() != written) std::abort();
    DnnAcousticModelDestroy(reloaded);
  }
  DnnAcousticModelDestroy(loaded);
  return 0;
}
