// The layer factory over arbitrary bytes: one byte that forces the kernel
// set (fuzz/kernel_sets.h), a 4-byte little-endian layer count, then the
// record run, whose length is the bound. A stack that loads runs four
// frames, which must give the outputs a second stack of the same records
// gives with the scalar set; it saves every layer, and what it saved must
// load again and save the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "common/sdk_logger.h"
#include "fuzz/kernel_sets.h"
#include "nn/layer.h"

namespace {

constexpr int32_t kFeatureCount = 512;
constexpr int32_t kMaxLayers = 8;
constexpr uint64_t kMaxSavedBytes = uint64_t{1} << 20;

uint64_t SavedBytes(LayerStack* stack) {
  uint64_t total = 0;
  for (int32_t i = 0; i < stack->layerCount(); ++i) total += stack->layer(i)->GetRecordSize();
  return total;
}

// The four frames' rows of the last layer, one after the other (empty when
// the stack gives none).
std::vector<uint8_t> RunFourFrames(LayerStack* stack) {
  static std::vector<int16_t> rows = [] {
    std::vector<int16_t> r(4 * kFeatureCount);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<int16_t>(i * 7919 - 20000);
    return r;
  }();
  const int16_t* frames[4];
  for (int f = 0; f < 4; ++f) frames[f] = rows.data() + f * kFeatureCount;
  void* outputs[4] = {};
  LayerStack::Forward(stack, frames, outputs, 4, kFeatureCount);
  std::vector<uint8_t> bytes;
  const Layer* last = stack->layer(stack->layerCount() - 1);
  const int32_t code = stack->outputElementCode();
  const size_t element = code == kElementI16 ? 2 : 4;
  if (last == nullptr || last->outputSize < 0) return bytes;
  const size_t row = static_cast<size_t>(last->outputSize) * element;
  for (void* output : outputs) {
    if (output == nullptr) return {};
    const uint8_t* p = static_cast<const uint8_t*>(output);
    if (code == kElementF32) {
      // Every NaN counts as one value: sets may differ in which NaN they pass on.
      for (size_t i = 0; i < row; i += 4) {
        float v;
        std::memcpy(&v, p + i, 4);
        if (v != v) v = std::numeric_limits<float>::quiet_NaN();
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), b, b + 4);
      }
    } else {
      bytes.insert(bytes.end(), p, p + row);
    }
  }
  return bytes;
}

// Every layer's Save, back to back; false when one fails.
bool SaveAll(LayerStack* stack, std::vector<uint8_t>* bytes) {
  char* buffer = nullptr;
  size_t size = 0;
  LayerRecordWriter writer;
  writer.file = open_memstream(&buffer, &size);
  if (writer.file == nullptr) std::abort();
  bool saved = true;
  for (int32_t i = 0; i < stack->layerCount() && saved; ++i) saved = stack->layer(i)->Save(writer);
  std::fclose(writer.file);
  if (saved) {
    if (writer.bytesWritten != size) std::abort();  // the count matches the stream
    bytes->assign(buffer, buffer + size);
  }
  std::free(buffer);
  return saved;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SdkLogger::GetInstance().ExchangeMaxLevel(0);
    return true;
  }();
  (void)quiet;
  if (size < 5 || size - 5 > INT32_MAX) return 0;
  const KernelSet set = fuzz_kernels::ForceNnSet(data[0]);
  ++data;
  --size;
  int32_t count;
  std::memcpy(&count, data, 4);
  // Eight layers reach every factory path; more only multiply the time of a
  // unit (each layer may make 16 MiB and run 2^24 operations a frame).
  if (count > kMaxLayers) count = kMaxLayers;
  // The records in a block of their own, so that any read past them is seen.
  const std::vector<uint8_t> records(data + 4, data + size);
  const int32_t bound = static_cast<int32_t>(records.size());
  LayerStack* stack = LayerStack::Create(records.data(), count, bound);
  if (stack == nullptr) return 0;
  if (SavedBytes(stack) > kMaxSavedBytes) {  // made blocks of megabytes: loading was the test
    LayerStack::Destroy(stack);
    return 0;
  }
  const std::vector<uint8_t> outputs = RunFourFrames(stack);
  if (set != KernelSet::kScalar) {
    UseKernelSet(KernelSet::kScalar);
    LayerStack* scalar = LayerStack::Create(records.data(), count, bound);
    if (scalar == nullptr || RunFourFrames(scalar) != outputs) std::abort();
    LayerStack::Destroy(scalar);
    UseKernelSet(set);
  }
  std::vector<uint8_t> saved;
  if (!SaveAll(stack, &saved)) std::abort();  // a loaded layer always saves to memory
  LayerStack::Destroy(stack);

  // A wrapper saves two records: the reload reads the whole run.
  LayerStack* reloaded =
      LayerStack::Create(saved.data(), INT32_MAX, static_cast<int32_t>(saved.size()));
  if (reloaded == nullptr) std::abort();
  // Compared before its frames: a recurrent layer saves its current state.
  std::vector<uint8_t> again;
  if (!SaveAll(reloaded, &again) || again != saved) std::abort();
  RunFourFrames(reloaded);
  LayerStack::Destroy(reloaded);
  return 0;
}
