// Buffers and record plumbing shared by the affine and convolution layers:
// 64-byte-aligned zeroed row blocks allocated without throwing, the common
// first steps of Load, and the 64-byte header Save writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "nn/layer.h"
#include "nn/layer_record_checks.h"

// count elements of T in one zeroed 64-byte-aligned block; null on failure.
template <typename T>
T* NewAlignedZeroed(int64_t count) {
  const size_t bytes = static_cast<size_t>(count > 0 ? count : 1) * sizeof(T);
  void* p = ::operator new (bytes, std::align_val_t{64}, std::nothrow);
  if (p != nullptr) std::memset(p, 0, bytes);
  return static_cast<T*>(p);
}

template <typename T>
void DeleteAligned(T*& p) {
  if (p != nullptr) ::operator delete (static_cast<void*>(p), std::align_val_t{64});
  p = nullptr;
}

// maxFrames rows of `stride` elements in one aligned zeroed block, and the
// row pointers the kernels and Forward hand out.
template <typename T>
class LayerRows {
 public:
  LayerRows() = default;
  LayerRows(const LayerRows&) = delete;
  LayerRows& operator=(const LayerRows&) = delete;
  ~LayerRows() { Release(); }

  static int64_t Bytes(int64_t frames, int64_t stride) {
    return CappedProduct(frames, stride, sizeof(T)) + CappedProduct(frames, sizeof(T*));
  }

  bool Allocate(int32_t frames, int64_t stride) {
    Release();
    block_ = NewAlignedZeroed<T>(int64_t{frames} * stride);
    rows_ = new (std::nothrow) T*[static_cast<size_t>(frames)];
    if (block_ == nullptr || rows_ == nullptr) {
      Release();
      return false;
    }
    for (int32_t f = 0; f < frames; ++f) rows_[f] = block_ + f * stride;
    frames_ = frames;
    stride_ = stride;
    return true;
  }

  void Release() {
    DeleteAligned(block_);
    delete[] rows_;
    rows_ = nullptr;
    frames_ = 0;
    stride_ = 0;
  }

  void Zero() {
    if (block_ != nullptr)
      std::memset(block_, 0, static_cast<size_t>(frames_ * stride_) * sizeof(T));
  }

  T* operator[](int32_t f) const { return rows_[f]; }
  T* const* Pointers() const { return rows_; }

 private:
  T* block_ = nullptr;
  T** rows_ = nullptr;
  int32_t frames_ = 0;
  int64_t stride_ = 0;
};

// The first steps of every Load: a record of the class's own type, a size
// field not below the 64-byte header, non-negative sizes and frame count.
// Sets the Layer fields; dataBytes receives the bytes behind the header.
bool LoadLayerHeader(Layer& layer, const uint8_t* record, int32_t typeId, int32_t maxFrames,
                     const char* function, int64_t& dataBytes);

// Checks [offset, offset + length) against the record's data part; refuses
// with the offset's field otherwise.
bool CheckBlock(int64_t offset, int64_t length, int64_t dataBytes, int32_t typeId,
                const char* function, const char* field);

// Writes the 64-byte header: type, size, the four Layer sizes and the ten
// type words at +24 to +60.
bool WriteLayerHeader(LayerRecordWriter& writer, const Layer& layer, uint32_t recordSize,
                      const int32_t (&words)[10]);

// The layer's frames for one Forward call: false (run nothing) outside
// 1..maxFrames.
inline bool FramesInRange(const Layer& layer, int32_t frames) {
  return frames >= 1 && frames <= layer.maxFrames;
}

// Writes bytes from data (zeros where data is null); nothing for count 0.
inline bool WriteRecordBytes(LayerRecordWriter& writer, const void* data, int64_t count) {
  if (count <= 0) return writer.file != nullptr;
  if (data == nullptr) return writer.WriteZeros(static_cast<size_t>(count));
  return writer.Write(data, static_cast<size_t>(count));
}

// Copies a bias of `bytes` bytes from any address into a row.
inline void CopyBias(void* row, const uint8_t* bias, int64_t bytes) {
  if (bytes > 0) std::memcpy(row, bias, static_cast<size_t>(bytes));
}

// Own rows and created data of a layer together stay below the ceiling, and
// the record Save writes stays a valid size; refused with a line otherwise.
bool CheckLayerBytes(int64_t layerBytes, int64_t recordSize, int32_t typeId, const char* function);

// The created data block; false with a line when it cannot be allocated.
bool AllocateOwned(uint8_t*& owned, int64_t bytes, int32_t typeId, const char* function);

// Record size of a layer that stores rows x cols weights of elementSize
// bytes and rows int32 or float bias values.
inline int64_t WeightsAndBiasRecordSize(int64_t rows, int64_t cols, int64_t elementSize) {
  return kLayerHeaderSize + rows * cols * elementSize + rows * 4;
}

// Save of such a layer: the header with its type words, the weights, the bias.
inline bool SaveWeightsAndBias(LayerRecordWriter& writer, const Layer& layer, uint32_t recordSize,
                               const int32_t (&words)[10], const void* weights, int64_t weightBytes,
                               const void* bias, int64_t biasBytes) {
  return WriteLayerHeader(writer, layer, recordSize, words) &&
         WriteRecordBytes(writer, weights, weightBytes) &&
         WriteRecordBytes(writer, bias, biasBytes);
}
