// Frame splicing for a time-delay network: keeps the last spanFrames input
// rows and outputs, per frame, the K rows at the stored signed offsets one
// after the other (u = K x n).
//
// Record words: +24 i32 contextOffsetCount K (1..32), +28 K x i8 offsets.
// The offsets are normalised (each minus the smallest); block j of the output
// for frame t is the input of frame t - hi + offset j, hi being the largest
// offset. The history carries over from call to call, so k one-frame calls
// equal one call of k frames. Reset zeroes the history.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "nn/layer.h"

template <typename T>
class TimeConcat : public Layer {
  static_assert(std::is_same<T, int16_t>::value, "rows of int16 values only");

 public:
  static constexpr int32_t kMaxContextOffsets = 32;

  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  void Reset() override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override { return kLayerHeaderSize; }
  int32_t InputElementCode() const override { return kElementI16; }
  int64_t WorkPerFrame() const override;

 private:
  void Release();

  int32_t contextOffsetCount_ = 0;
  uint8_t contextOffsets_[kMaxContextOffsets] = {};  // normalised: 0..255
  int32_t spanFrames_ = 0;
  // History ring: row (oldest_ + i) % spanFrames_ is the frame i rows after
  // the oldest; each frame overwrites the oldest row.
  std::unique_ptr<T[]> history_;
  int32_t oldest_ = 0;
  std::unique_ptr<T[]> outputRows_;
  // Counts frames; nothing reads it.
  uint64_t frameCounter_ = 0;
};

extern template class TimeConcat<int16_t>;
