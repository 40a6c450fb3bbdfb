// The built-in acoustic model: a small fully connected network stored as a
// 116-byte header followed by typed chunks (layer table, weights, biases,
// sparse weight corrections, input-feature scaling).
//
// Two loaders build the same in-memory model: DnnAcousticModelInitFromMemory
// maps it in place over a caller's blob (only the layer table is copied, into
// the caller's pool), DnnAcousticModelLoad reads it through a BlockDataReader
// into buffers the model owns. Both refuse a file whose layers would make the
// forward pass read or write outside a chunk or a buffer, so a model that
// loaded can be scored without further checks.
#pragma once

#include <cstdint>
#include <ostream>

#include "engine/memory_pool.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "DNN model files are little-endian and are read by copying bytes"
#endif

constexpr uint32_t kAcousticModelMagic = 0xA0E100FEu;
constexpr uint32_t kAcousticModelTypeDnn = 0x20000u;
constexpr uint32_t kAcousticModelTypeMorv = 0x30000u;
constexpr uint32_t kAcousticModelHeaderSize = 116;
// The in-place loader accepts only this scale field: 2^-24, the scores'
// fraction bits.
constexpr uint32_t kDnnModelScaleBits = 0x33800000u;

constexpr uint32_t kDnnChunkHeaderSize = 8;
constexpr uint32_t kDnnChunkLayers = 0x20000u;
constexpr uint32_t kDnnChunkWeights = 0x20001u;
constexpr uint32_t kDnnChunkBiases = 0x20002u;
constexpr uint32_t kDnnChunkCorrections = 0x20003u;
constexpr uint32_t kDnnChunkScalingF32 = 0x20004u;
constexpr uint32_t kDnnChunkExtra = 0x20005u;
constexpr uint32_t kDnnChunkScalingI16 = 0x20006u;

constexpr int32_t kDnnMaxLayers = 20;
constexpr uint32_t kDnnMaxNodes = 7000;
// Layer 0 shifts its products left by 24 - wf - 6 (inputs carry 6 fraction
// bits); larger weight fraction bits would need a right shift.
constexpr uint32_t kDnnMaxLayer0WeightFractionBits = 18;
// Scaling pairs {offset, scale} carry 13 fraction bits.
constexpr uint32_t kDnnScalingFractionBits = 13;

// scaling_source values.
constexpr int32_t kDnnScalingNone = -1;
constexpr int32_t kDnnScalingFromF32 = 0;
constexpr int32_t kDnnScalingFromI16 = 1;

struct AcousticModelFileHeader {
  uint32_t magic;         // kAcousticModelMagic
  uint32_t chunk_bytes;   // all chunks after the header, with their 8-byte headers
  uint32_t model_type;    // kAcousticModelTypeDnn or kAcousticModelTypeMorv
  uint8_t reserved[92];   // not interpreted, written back unchanged
  float scale;            // 2^-24 for in-place DNN models
  uint32_t input_size;    // values in one network input vector
  uint32_t output_count;  // network outputs (rewritten by trimming)
};
static_assert(sizeof(AcousticModelFileHeader) == kAcousticModelHeaderSize,
              "the file header is 116 bytes");

// One entry of the layer table chunk, ten u32.
struct DnnLayerDescriptor {
  uint32_t rows;
  uint32_t cols;
  uint32_t weight_bits;  // 16 for layer 0, 8 otherwise; not used for dispatch
  uint32_t weight_fraction_bits;
  uint32_t bias_fraction_bits;
  uint32_t reserved;
  uint32_t correction_count;
  uint32_t weights_offset;      // bytes into the weights chunk
  uint32_t biases_offset;       // bytes into the biases chunk
  uint32_t corrections_offset;  // bytes into the corrections chunk
};
static_assert(sizeof(DnnLayerDescriptor) == 40, "a layer descriptor is 40 bytes");

// Adds weight * 128 * input[col] to output row: weights beyond int8 are
// stored as an int8 part plus a correction.
struct DnnCorrection {
  int16_t row;
  int16_t col;
  int32_t weight;
};
static_assert(sizeof(DnnCorrection) == 8, "a correction is 8 bytes");

// The pointers of a layer point into its model's chunks, which may sit at
// any address of a blob: read through them with memcpy (the kernels do).
struct DnnLayer {
  uint32_t cols;
  uint32_t rows;
  uint32_t weight_bits;
  uint32_t weight_fraction_bits;
  uint32_t bias_fraction_bits;
  uint32_t reserved;
  uint32_t correction_count;
  const uint8_t* weights;             // rows x cols int16 (layer 0) or int8
  const int32_t* biases;              // rows values
  const DnnCorrection* corrections;   // null when correction_count is 0
  const uint8_t* extra;               // chunk 0x20005, layer 0 only
};

struct DnnAcousticModel {
  DnnLayer* layers;  // from a memory pool
  uint8_t input_frames;
  const uint8_t* weights;
  const uint8_t* biases;
  const uint8_t* corrections;
  const int16_t* feature_scaling;  // input_size {offset, scale} pairs, 13 fraction bits
  int16_t layer_count;
  uint32_t widest_output;  // set by DnnAcousticModelAllocBuffers
  int32_t scaling_source;  // kDnnScaling*
  AcousticModelFileHeader header;
  int32_t output_index[kDnnMaxNodes];
  int32_t output_count;  // rows of the last layer at load time
  uint8_t trimmed;
  const float* feature_scaling_f32;
  uint32_t feature_scaling_f32_count;
  void* pool_memory;  // private pool of a stream-loaded model
  // Payload sizes of the weights, biases and corrections chunks, against
  // which the layer table is checked.
  uint32_t weights_size;
  uint32_t biases_size;
  uint32_t corrections_size;
  // Chunk buffers a stream-loaded model keeps (a list, so that a duplicate
  // chunk that replaces a pointer is still released).
  void* owned_chunks;
};

// The decoder's view of the network's input and activation rows.
struct DnnInputBuffer {
  void* block;    // the allocated block
  int16_t** rows;  // input_frames row pointers (the block start)
};

// Abstract block reader used by the stream loader.
class BlockDataReader {
 public:
  // Elements read (whole elements only); all-ones on a usage error.
  virtual uint64_t Read(void* dst, uint64_t elementSize, uint64_t count) = 0;
  // origin 0 begin, 1 current, 2 end; 0 or -1.
  virtual int32_t Seek(int32_t offset, uint32_t origin) = 0;
  virtual int32_t Tell(uint64_t* position) = 0;
  virtual uint64_t GetSize() = 0;
  virtual int32_t Close() = 0;
  virtual ~BlockDataReader() = default;
};

// A reader over a memory block it does not own.
class MemoryReader : public BlockDataReader {
 public:
  MemoryReader(const void* data, uint64_t size);
  ~MemoryReader() override;

  uint64_t Read(void* dst, uint64_t elementSize, uint64_t count) override;
  int32_t Seek(int32_t offset, uint32_t origin) override;
  int32_t Tell(uint64_t* position) override;
  uint64_t GetSize() override;
  int32_t Close() override;

  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;

 private:
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
};

// Maps a model in place over blob (which must outlive it) into a zeroed
// model; the layer array comes from pool. 0, -4 (null model or blob), -9
// (header or chunk framing), or the status of DnnAcousticModelProcessFileChunk.
// On failure anything the model allocated is released again.
int32_t DnnAcousticModelInitFromMemory(DnnAcousticModel* model, const void* blob,
                                       uint64_t size, MemoryPool* memory_pool);

// Reads a model through reader into buffers the model owns; null on failure.
// The reader is closed in every case. Release the model with
// DnnAcousticModelDestroy.
DnnAcousticModel* DnnAcousticModelLoad(BlockDataReader* reader);

// Takes one chunk into the model. consumed (may be null) is set to 1 when
// the payload was copied and need not be kept.
int32_t DnnAcousticModelProcessFileChunk(DnnAcousticModel* model, uint32_t type,
                                         const uint8_t* payload, uint32_t size,
                                         MemoryPool* memory_pool, uint8_t* consumed);

// Sets widest_output and carves the network's int16 input/activation rows
// (zeroed) from pool. 0, -4, -5 or -2.
int32_t DnnAcousticModelAllocBuffers(DnnAcousticModel* model, MemoryPool* memory_pool,
                                     DnnInputBuffer* out);

// Keeps only the outputs kept[0..n-1] (strictly ascending) of the last
// layer, moving their weight rows, biases and corrections down in place
// (only a stream-loaded model, whose buffers are its own). All checks come first, so a failure leaves the model as
// it was: -4 (null, n < 1, kept not strictly ascending, a model loaded in
// place, whose rows are the caller's read-only blob), -1 (already
// trimmed, corrections without storage), -2 (no layers, a kept output beyond
// the outputs). 0 on success.
int32_t DnnAcousticModelTrimOutputs(DnnAcousticModel* model, const uint16_t kept[], int32_t n);

// Writes the model as a file (chunk 0x20005 and layer 0's corrections are
// dropped; scaling is written as int16 pairs) starting at the stream's
// current position; *size = bytes written. 0, -4 (null model or size, no
// scaling pairs, a layer without rows or columns), -2 (the file would exceed 32-bit sizes), -1 (stream error).
int32_t DnnAcousticModelWrite(const DnnAcousticModel* model, std::ostream& stream, uint32_t* size);

// Releases what a model owns (the converted f32 scaling, kept chunk buffers,
// pool memory) without freeing the model object: for in-place models.
void DnnAcousticModelRelease(DnnAcousticModel* model);

// Releases a model from DnnAcousticModelLoad with everything it owns.
void DnnAcousticModelDestroy(DnnAcousticModel* model);
