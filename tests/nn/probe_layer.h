// A test double of a layer: int16 in, int16 out, out[i] = in[i] + addend,
// with own rows; it counts its calls and the frames it ran.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "nn/layer.h"

namespace test_support {

class ProbeLayer : public Layer {
 public:
  // typeId only chooses the element code the wrapper clears (2 for int16).
  ProbeLayer(int32_t outputSize_, int32_t inputSize_, int16_t addend = 1, int32_t typeId_ = 2)
      : addend_(addend) {
    outputSize = outputSize_;
    inputSize = inputSize_;
    typeId = typeId_;
    maxFrames = 4;
    ownOutputs = true;
    rows_.assign(4, std::vector<int16_t>(outputSize_ > 0 ? outputSize_ : 0, 0));
  }
  ~ProbeLayer() override {
    if (destroyed != nullptr) ++*destroyed;
  }

  void Forward(void** inputs, void** outputs, int32_t frames) override {
    ++calls;
    for (int32_t f = 0; f < frames; ++f) {
      const int16_t* in = static_cast<const int16_t*>(inputs[f]);
      std::vector<int16_t>& row = rows_[static_cast<size_t>(f)];
      for (int32_t i = 0; i < outputSize; ++i) {
        const int16_t v = i < inputSize ? in[i] : 0;
        row[static_cast<size_t>(i)] = static_cast<int16_t>(v + addend_);
      }
      framesRun.push_back(framesSeen + f);
    }
    framesSeen += frames;
    for (int32_t f = 0; f < frames; ++f) outputs[f] = rows_[static_cast<size_t>(f)].data();
  }
  bool Load(const uint8_t*, int32_t, bool) override { return true; }
  void Reset() override { ++resets; }
  bool Save(LayerRecordWriter& writer) override {
    uint8_t header[kLayerHeaderSize] = {};
    const int32_t words[4] = {typeId, static_cast<int32_t>(kLayerHeaderSize), outputSize,
                              inputSize};
    std::memcpy(header, words, sizeof words);
    return writer.Write(header, sizeof header);
  }
  uint32_t GetRecordSize() override { return kLayerHeaderSize; }
  int32_t InputElementCode() const override { return kElementI16; }
  int64_t WorkPerFrame() const override { return outputSize; }

  const int16_t* row(int32_t f) const { return rows_[static_cast<size_t>(f)].data(); }

  int calls = 0;
  int resets = 0;
  int64_t framesSeen = 0;          // frames over all calls
  std::vector<int64_t> framesRun;  // the running index of every frame computed
  int* destroyed = nullptr;        // counts destructions when set

 private:
  int16_t addend_;
  std::vector<std::vector<int16_t>> rows_;
};

}  // namespace test_support
