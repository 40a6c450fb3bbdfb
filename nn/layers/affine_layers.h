// Fully connected layers in five weight storages (type ids 101 to 105):
// y = W x + bias per frame, no state between frames. Every class reads int16
// rows except the float one, writes int32 rows (float for 102) into its own
// 64-byte-aligned rows and hands them out, whatever ownOutputs asks (the
// caller's rows could not be checked for length). Weights and biases are used
// in place in the record, which outlives the layer; an offset of -1 makes the
// layer create zeroed data of its own. Load checks every block against the
// record's size and refuses with one line; Forward runs only 1..maxFrames.
#pragma once

#include <cstdint>
#include <type_traits>

#include "nn/kernels.h"
#include "nn/layer.h"
#include "nn/layers/layer_buffers.h"
#include "nn/weight_formats.h"

// What the five classes share: own rows of Out values handed out by every
// Forward, the created data block, the bias in the record or in that block.
template <typename Out>
class AffineLayerBase : public Layer {
 public:
  // Every Forward rewrites the rows, so a reset only clears them.
  void Reset() override { rows_.Zero(); }

 protected:
  // Frees what every class holds and marks the layer unloaded.
  void ReleaseShared() {
    rows_.Release();
    DeleteAligned(owned_);
    ownsData_ = false;
    bias_ = nullptr;
    maxFrames = 0;
  }
  // The created data: one zeroed block of `bytes` the layer owns.
  bool CreateData(int64_t bytes, const char* function) {
    if (!AllocateOwned(owned_, bytes, typeId, function)) return false;
    ownsData_ = true;
    return true;
  }
  // The last step of Load, once everything is taken and allocated.
  bool Loaded(int32_t frames) {
    maxFrames = frames;
    ownOutputs = true;
    Reset();
    return true;
  }

  bool ownsData_ = false;
  uint8_t* owned_ = nullptr;  // created data, one zeroed block
  LayerRows<Out> rows_;
  const uint8_t* bias_ = nullptr;  // outputSize values, any address
};

// 101 (int16 weights, int32 bias and rows padded to multiples of 16 values)
// and 102 (float weights, bias and rows): out rows of in weights.
template <typename T>
class DenseAffineLayer
    : public AffineLayerBase<
          typename std::conditional<std::is_same<T, float>::value, float, int32_t>::type> {
 public:
  using Out = typename std::conditional<std::is_same<T, float>::value, float, int32_t>::type;

  ~DenseAffineLayer() override { Release(); }
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override;
  int64_t WorkPerFrame() const override;
  void Release();

 private:
  const T** inputRows_ = nullptr;
  const T* weights_ = nullptr;
};

using AffineLayerI16Impl = DenseAffineLayer<int16_t>;
using AffineLayerFloatImpl = DenseAffineLayer<float>;

// 103: compressed matrix (int8 dense part plus corrections); int32 bias.
class AffineLayerI16CImpl : public AffineLayerBase<int32_t> {
 public:
  ~AffineLayerI16CImpl() override { Release(); }
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override { return kElementI16; }
  int64_t WorkPerFrame() const override;
  void Release();

 private:
  const int16_t** inputRows_ = nullptr;
  // The stored matrix (Save) and the one the products walk: created zero
  // corrections change nothing and are not walked.
  CompressedMatrix matrix_;
  CompressedMatrix product_;
};

// 104: int8 matrix block; the row sums are requantised to int16 and added,
// shifted, to the int32 bias.
class AffineLayerI8Impl : public AffineLayerBase<int32_t> {
 public:
  ~AffineLayerI8Impl() override { Release(); }
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override { return kElementI16; }
  int64_t WorkPerFrame() const override;
  void Release();

 private:
  int32_t weightShift_ = 0;
  int32_t requantizeShift_ = 0;  // s1
  int32_t accumulateShift_ = 0;  // s2
  Int8MatrixBlock block_;    // the stored header
  Int8MatrixBlock product_;  // what the kernel runs: exponent folded into the shift
  int16_t* requantized_ = nullptr;
};

// 105: int8 extended block (rows plus corrections); the row sums are
// requantised in 32 bits and the bias added.
class AffineLayerI8ExtImpl : public AffineLayerBase<int32_t> {
 public:
  ~AffineLayerI8ExtImpl() override { Release(); }
  void Forward(void** inputs, void** outputs, int32_t frames) override;
  bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) override;
  bool Save(LayerRecordWriter& writer) override;
  uint32_t GetRecordSize() override;
  int32_t InputElementCode() const override { return kElementI16; }
  int64_t WorkPerFrame() const override;
  void Release();

 private:
  int32_t weightShift_ = 0;
  int32_t shift_ = 0;
  Int8ExtMatrixBlock block_;
  // The rows as the int8 product kernel takes them: it leaves the int32
  // sums in the accumulators (pointed at the frame's row), and with
  // multiplier 0 its int16 results are zeros in a scratch row.
  Int8MatrixBlock sums_;
  int16_t* discarded_ = nullptr;
};
