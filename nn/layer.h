// The layer interface of the inference engine and the layer record it is
// loaded from.
//
// Layer record (little-endian, records back to back inside the network chunk):
//   0  u32 type id          4  u32 record size (header and data)
//   8  i32 outputSize       12 i32 inputSize
//   16 i32 inputFractionBits 20 i32 outputFractionBits
//   24 type-specific words up to the header's end (64 bytes; 128 for the
//      LSTM types 300-304), then the data blocks.
// A data block is found by a signed 32-bit offset counted from the end of the
// header; -1 means "not in the record, the layer makes it itself".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Output element codes: the element type of a layer type's rows.
constexpr int32_t kElementNone = 0;
constexpr int32_t kElementI16 = 2;
constexpr int32_t kElementI32 = 4;
constexpr int32_t kElementF32 = -4;

constexpr uint32_t kLayerHeaderSize = 64;
constexpr uint32_t kLstmLayerHeaderSize = 128;
constexpr int32_t kBlockNotInRecord = -1;
// A layer's own rows and self-made blocks together stay below this: a record
// of -1 offsets is tiny yet could ask for gigabytes.
constexpr int64_t kMaxLayerBytes = int64_t{16} << 20;
// A layer whose weights or windows are reused across a frame (convolution,
// max pooling) stays below this many multiply-accumulates or comparisons per
// frame: a record of a few bytes must not stall the caller for minutes.
constexpr int64_t kMaxLayerWorkPerFrame = int64_t{1} << 24;
// What WorkPerFrame counts for one value through a lookup activation (a
// 9-step search of its table) or a float exp or tanh: a multiply-accumulate
// counts 1, and on the scalar kernels a lookup takes about as long as 16.
constexpr int64_t kActivationWork = 16;

// Output element code of a layer type (table of the type ids); 0 for ids
// without a class.
int32_t GetLayerOutputElementSize(int32_t typeId);
// 128 for the LSTM types, 64 for every other id.
uint32_t LayerHeaderSizeForType(int32_t typeId);

// A zero-filled block of size bytes (64 when size is 0) on a 64-byte
// boundary, for rows the vector kernels run over; null when memory runs out.
// Free it with FreeAlignedBlock (null is a no-op).
void* NewZeroedAlignedBlock(size_t size);
void FreeAlignedBlock(void* block);

// Where Save writes: a stdio stream and the bytes written through it so far.
struct LayerRecordWriter {
  FILE* file = nullptr;
  uint32_t bytesWritten = 0;

  // Writes size bytes; counts what was written; false when the stream is
  // null or the write comes up short.
  bool Write(const void* data, size_t size);
  bool WriteZeros(size_t size);
};

// Reads a field of a record at any address.
inline int32_t ReadRecordI32(const uint8_t* record, size_t offset) {
  int32_t v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}
inline uint32_t ReadRecordU32(const uint8_t* record, size_t offset) {
  uint32_t v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}
inline float ReadRecordF32(const uint8_t* record, size_t offset) {
  float v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

class Layer {
 public:
  virtual ~Layer() = default;

  // inputs[f] / outputs[f]: frame f's rows. A layer with own rows computes
  // into its row f and replaces outputs[f] with it; the stack passes one
  // array as both, so inputs[f] is read before outputs[f] is replaced.
  virtual void Forward(void** inputs, void** outputs, int32_t frames) = 0;
  // Configures the layer from a record of its own type id. The factory has
  // checked that the header fits and that the record's size field lies
  // within the chunk; every block the layer takes must lie inside that size.
  // Blocks given by offset are used in place: the record outlives the layer.
  virtual bool Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) = 0;
  virtual void Reset() = 0;
  virtual bool Save(LayerRecordWriter& writer) = 0;
  virtual uint32_t GetRecordSize() = 0;
  // Element code of the rows the layer reads (the factory checks chains).
  virtual int32_t InputElementCode() const = 0;
  // What one frame of Forward costs once loaded: multiply-accumulates plus
  // element operations, non-negative and capped at 2^60 (CappedProduct), so
  // that a caller can bound a file's stack before running it.
  virtual int64_t WorkPerFrame() const = 0;

  int32_t outputSize = 0;
  int32_t inputSize = 0;
  int32_t maxFrames = 0;
  int32_t typeId = 0;
  int32_t inputFractionBits = 0;
  int32_t outputFractionBits = 0;
  bool ownOutputs = false;
};

// A new, unloaded layer of a type id's class; null for an id without one or
// when memory runs out. 666 (the wrapper) is made by the stack, not here.
Layer* NewLayerOfType(int32_t typeId);

// The chain of layers a network chunk describes. The stack owns its layers
// and its batch rows; Create makes everything a frame needs, so Forward
// allocates nothing.
class LayerStack {
 public:
  static constexpr int32_t kBatchSize = 4;

  // Builds the layers of layerCount records that start at records and lie
  // within bound bytes. A run that ends exactly at the bound before
  // layerCount records gives the layers read so far. Null on any refusal
  // (one ERR line, nothing left behind); never throws.
  static LayerStack* Create(const uint8_t* records, int32_t layerCount, int32_t bound);
  // Runs frameCount (1..4; otherwise nothing runs) feature rows through
  // every layer: the first min(first layer's inputSize, featureCount) values
  // of frames[f] go into batch row f; the rest of the row is not touched
  // (zero unless an earlier call copied further). On return
  // outputs[f] points to frame f's row of the last layer, of the element type
  // outputElementCode() gives; null for a stack without layers (or without
  // memory for its batch rows).
  static void Forward(LayerStack* stack, const int16_t* const* frames, void** outputs,
                      int32_t frameCount, int32_t featureCount);
  // Deletes every layer in forward order and the stack; null is a no-op.
  static void Destroy(LayerStack* stack);
  // Appends a layer the stack then owns; false (layer not taken) when the
  // layer array cannot grow. A stack whose first layer comes this way makes
  // its batch rows on its first Forward.
  static bool AddLayer(LayerStack* stack, Layer* layer);

  int32_t layerCount() const { return layerCount_; }
  // Layers in forward order, e.g. to Save each; null outside 0..count-1.
  Layer* layer(int32_t index) const {
    return index >= 0 && index < layerCount_ ? layers_[index] : nullptr;
  }
  // Element code of the last record that is not a wrapper (4 without one).
  int32_t outputElementCode() const { return outputElementCode_; }
  // The layers' WorkPerFrame summed, capped at 2^60.
  int64_t WorkPerFrame() const;

 private:
  LayerStack() = default;
  ~LayerStack();
  LayerStack(const LayerStack&) = delete;
  LayerStack& operator=(const LayerStack&) = delete;

  bool Fill(const uint8_t* records, int32_t layerCount, int32_t bound);
  bool MakeBatchRows(const char* function);
  // Puts layer in the last slot, returning what was there.
  Layer* ReplaceLastLayer(Layer* layer);

  void* batchRows_[kBatchSize] = {};
  void* batchBlock_ = nullptr;
  Layer** layers_ = nullptr;
  int32_t layerCount_ = 0;
  int32_t layerCapacity_ = 0;
  int32_t outputElementCode_ = kElementI32;
  void* outputRows_[kBatchSize] = {};
};
