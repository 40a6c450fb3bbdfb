// Runs the layer before it (which it owns) only on the frames its schedule
// selects; skipped frames hand out a zero row.
//
// Record (type 666, 64 bytes): the wrapped layer's sizes and fraction bits,
// then i32 offset at 24, i32 period at 28, u32 mask at 32.
// Frame c runs when period is 0 and (offset is 0 or c > offset), or when
// period is not 0 and r = (c - offset) rem period (truncating) is at least 0
// with bit r mod 32 of mask set. The counter and remainder are 64-bit.
#pragma once

#include <cstdint>

#include "nn/layer.h"

class SubsamplingLayerWrapper : public Layer {
 public:
  static constexpr int32_t kTypeId = 666;

  // Takes ownership of wrapped (which may be null: every frame then gives
  // the zero row).
  explicit SubsamplingLayerWrapper(Layer* wrapped);
  ~SubsamplingLayerWrapper() override;
  SubsamplingLayerWrapper(const SubsamplingLayerWrapper&) = delete;
  SubsamplingLayerWrapper& operator=(const SubsamplingLayerWrapper&) = delete;

  void Forward(void** inputs, void** outputs, int32_t frames) override;
  // Refuses (ERR line) another type id, sizes that differ from the wrapped
  // layer's, a negative outputSize and a zero row beyond kMaxLayerBytes.
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  void Reset() override;
  // The wrapped layer's record, then a 64-byte wrapper record of size 64.
  bool Save(LayerRecordWriter& writer) override;
  // The wrapped layer's record size + 64.
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override;
  // The wrapped layer's: a frame that runs costs what that layer costs.
  int64_t WorkPerFrame() const override;

  Layer* wrapped() const { return wrapped_; }
  int64_t frameCounter() const { return frameCounter_; }

  int32_t offset = 0;
  int32_t period = 0;
  uint32_t mask = 0;

 private:
  bool RunsFrame(int64_t c) const;
  void FreeZeroRow();

  Layer* wrapped_;
  int64_t frameCounter_ = 0;
  void* zeroRow_ = nullptr;
};
