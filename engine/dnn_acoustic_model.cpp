/*
 * Loads a chunked acoustic model, checks it, trims its output layer and writes it back.
 * DnnAcousticModelInitFromMemory walks a caller's blob and leaves the model pointing into it,
 * while DnnAcousticModelLoad copies chunks from a reader into buffers the model owns. Both pass
 * chunks to DnnAcousticModelProcessFileChunk, which resolves the layer table into pointers into
 * the weight, bias and correction chunks, so those must come before the table. CheckLoadedModel
 * judges the result once the walk is over. pool_memory, owned_chunks and scaling_source record
 * what DnnAcousticModelRelease has to free.
 */
#include "engine/dnn_acoustic_model.h"

#include <cmath>
#include <cstring>
#include <new>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"

namespace {

// Two uses: MemoryReader::Read returns it for a null destination or a closed reader, and Close
// stores it as size and position. The loaders compare a read count with 1, so this value and a
// short read both count as failure.
constexpr uint64_t kAllOnes = ~uint64_t{0};
// Kept chunk buffers start with the list link, padded so the payload keeps
// the allocator's 16-byte alignment.
constexpr uint64_t kOwnedChunkLink = 16;

// Copies byte by byte, so the offset needs no alignment, and takes the value in the machine's byte
// order. The caller must have checked that offset + sizeof(T) lies inside the data.
template <typename T>
T LoadAt(const void* base, uint64_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof value);
  return value;
}

// multiple must not be 0. With multiple 8, 13 becomes (13 + 7) / 8 * 8 = 16, while 0 and 16 stay
// as they are.
uint64_t RoundUp(uint64_t v, uint64_t multiple) { return (v + multiple - 1) / multiple * multiple; }

// ---- Kept chunk buffers of a stream-loaded model ---------------------------

uint8_t* NewOwnedChunk(uint32_t size) {
  // The sum is 64-bit, so a chunk size near the 32-bit limit does not wrap into a small
  // allocation. Only the link area is cleared; the payload is undefined until the reader has
  // filled it.
  uint8_t* block = new (std::nothrow) uint8_t[kOwnedChunkLink + size];
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kOwnedChunkLink);
  return block + kOwnedChunkLink;
}

// For a buffer that was not handed to KeepOwnedChunk. It takes the payload pointer and steps back
// to the start of the allocation, the address delete[] needs. A kept buffer belongs to the list
// and is freed by ReleaseOwnedChunks.
void FreeOwnedChunk(uint8_t* payload) { delete[] (payload - kOwnedChunkLink); }

// Pushes the buffer at the head of the model's list. The link and owned_chunks hold block
// addresses, not payload addresses, so ReleaseOwnedChunks can delete them without stepping back.
void KeepOwnedChunk(DnnAcousticModel* model, uint8_t* payload) {
  uint8_t* block = payload - kOwnedChunkLink;
  std::memcpy(block, &model->owned_chunks, sizeof model->owned_chunks);
  model->owned_chunks = block;
}

void ReleaseOwnedChunks(DnnAcousticModel* model) {
  uint8_t* block = static_cast<uint8_t*>(model->owned_chunks);
  while (block != nullptr) {
    void* next = nullptr;
    // The link lies inside the block, so it has to be read before the block is deleted.
    std::memcpy(&next, block, sizeof next);
    delete[] block;
    block = static_cast<uint8_t*>(next);
  }
  model->owned_chunks = nullptr;
}

// The int16 array converted from a 0x20004 chunk is the only thing an
// in-place model owns.
void ReleaseConvertedScaling(DnnAcousticModel* model) {
  // scaling_source decides ownership: an int16 chunk is used where it lies and must not be deleted
  // here. Setting the source back to kDnnScalingNone makes a second call do nothing.
  if (model->scaling_source == kDnnScalingFromF32 && model->feature_scaling != nullptr) {
    delete[] model->feature_scaling;
  }
  if (model->scaling_source == kDnnScalingFromF32) {
    model->feature_scaling = nullptr;
    model->scaling_source = kDnnScalingNone;
  }
}

// ---- Loading helpers --------------------------------------------------------

void ResetModelFields(DnnAcousticModel* model, const AcousticModelFileHeader& header) {
  // Overwrites pointers without freeing what they refer to, so a model that still owns memory has
  // to be released first. pool_memory = nullptr also marks the model as one that
  // DnnAcousticModelTrimOutputs refuses; DnnAcousticModelLoad sets it at its end.
  model->layers = nullptr;
  model->weights_size = 0;
  model->biases_size = 0;
  model->corrections_size = 0;
  model->scaling_source = kDnnScalingNone;
  model->weights = nullptr;
  model->biases = nullptr;
  model->corrections = nullptr;
  model->feature_scaling = nullptr;
  model->feature_scaling_f32 = nullptr;
  model->feature_scaling_f32_count = 0;
  model->output_count = 0;
  model->trimmed = 0;
  model->layer_count = 0;
  model->pool_memory = nullptr;
  model->input_frames = 1;
  model->header = header;
}

// A chunk that the chunk walk hands to DnnAcousticModelProcessFileChunk; the
// others are skipped. Only the first scaling chunk of either type is used.
bool IsChunkProcessed(const DnnAcousticModel* model, uint32_t type, uint32_t size) {
  // The writer emits a corrections chunk even when there are none. Skipping it leaves
  // model->corrections null, which CheckLayerDescriptor accepts as long as no layer claims
  // corrections.
  if (size == 0) return false;
  switch (type) {
    case kDnnChunkLayers:
    case kDnnChunkWeights:
    case kDnnChunkBiases:
    case kDnnChunkCorrections:
    case kDnnChunkExtra:
      return true;
    case kDnnChunkScalingF32:
    case kDnnChunkScalingI16:
      return model->scaling_source == kDnnScalingNone;
    default:
      return false;
  }
}

// The input normalisation needs scaling pairs for every layered model and the
// writer for every input (also in a model without layers, which would load
// but not write), and a layered model needs inputs: one with input size 0
// could not be written back with its scaling and would score nothing.
int32_t CheckLoadedModel(const DnnAcousticModel* model) {
  // These conditions can be judged only after the whole walk, because the scaling chunk may follow
  // the layer table, as it does in the writer's output.
  if (model->layer_count > 0 && model->header.input_size == 0) {
    SDK_LOG(kLogError, kLogKpd, "DnnAcousticModelCheck", "Input size is 0 in a model with %d layers",
            model->layer_count);
    return kEngineDnnFormat;
  }
  if ((model->layer_count > 0 || model->header.input_size > 0) &&
      model->feature_scaling == nullptr) {
    SDK_LOG(kLogError, kLogKpd, "DnnAcousticModelCheck", "Feature Scaling factor is missing");
    return kEngineDnnFormat;
  }
  return kEngineSuccess;
}

int32_t DnnAcousticModelAllocMemory(MemoryPool* memory_pool, uint32_t bytes, uint32_t alignment,
                                    void** block) {
  const int32_t status = MemoryPoolAllocate(memory_pool, bytes, alignment, block);
  if (status != kEngineSuccess) {
    SDK_LOG(kLogError, kLogKpd, "DnnAcousticModelAllocMemory",
            "DNN Model memory allocation failed with status %d. Params(%p, %u, %d, %p)", status,
            static_cast<void*>(memory_pool), bytes, static_cast<int>(alignment),
            static_cast<void*>(nullptr));
  }
  return status;
}

// A layer without rows or columns has empty weight and bias runs, which the
// writer would store as empty chunks that the loaders skip: such a model
// could not be loaded again. Logged under fn when refused.
bool LayerHasCells(const char* fn, int32_t index, uint32_t rows, uint32_t cols) {
  if (rows != 0 && cols != 0) return true;
  SDK_LOG(kLogError, kLogKpd, fn, "Layer %d rows(%u) and columns(%u) must both be non-zero", index,
          rows, cols);
  return false;
}

// Layer count from the chunk size as a 16-bit fixed-point size / 40.
int32_t LayerCountFromChunkSize(uint32_t size) {
  // 1638 / 65536 is just under 1/40, and 32768 rounds to nearest. A size of 40 gives 65520 + 32768
  // = 98288, and shifted by 16 that is 1. A size of 21 gives 67166 and also 1, though 21 bytes
  // hold no full descriptor, hence the caller's comparison with the real size.
  const uint32_t low = size & 0xFFFFu;
  const int32_t size16 = low >= 0x8000u ? static_cast<int32_t>(low) - 0x10000 : static_cast<int32_t>(low);
  return FxShiftRightArith32(size16 * 1638 + 32768, 16);
}

// Every check a layer needs so that the forward pass, trimming and the
// writer stay inside their chunks and buffers.
int32_t CheckLayerDescriptor(const DnnAcousticModel* model, int32_t index,
                             const DnnLayerDescriptor& d, uint32_t previous_rows) {
  constexpr const char* kFn = "DnnAcousticModelProcessFileChunk";
  if (!LayerHasCells(kFn, index, d.rows, d.cols)) return kEngineDnnFormat;
  if (index == 0) {
    // The first layer may be wider than the input, but not narrower.
    if (d.cols < model->header.input_size) {
      SDK_LOG(kLogError, kLogKpd, kFn, "Layer 0 columns(%u) are fewer than the input size(%u)",
              d.cols, model->header.input_size);
      return kEngineDnnFormat;
    }
    if (d.weight_fraction_bits > kDnnMaxLayer0WeightFractionBits) {
      SDK_LOG(kLogError, kLogKpd, kFn, "Layer 0 weight fraction bits(%u) exceed maximal value(%u)",
              d.weight_fraction_bits, kDnnMaxLayer0WeightFractionBits);
      return kEngineDnnFormat;
    }
  } else if (d.cols != previous_rows) {
    // Each layer consumes the outputs of the one before it. The equality also extends the node
    // limit to these columns, since ProcessLayerTable compares only rows and the first layer's
    // columns with it.
    SDK_LOG(kLogError, kLogKpd, kFn, "Layer %d columns(%u) differ from layer %d rows(%u)", index,
            d.cols, index - 1, previous_rows);
    return kEngineDnnFormat;
  }

  // Layer 0 has 16-bit weights, the others 8-bit ones: 100 rows by 50 columns take 10000 bytes in
  // layer 0 and 5000 elsewhere. Products and offset sums are 64-bit, so large values from the file
  // fail the comparison instead of wrapping below the limit.
  const uint64_t weight_bytes = uint64_t{d.rows} * d.cols * (index == 0 ? 2u : 1u);
  if (uint64_t{d.weights_offset} + weight_bytes > model->weights_size) {
    SDK_LOG(kLogError, kLogKpd, kFn,
            "Layer %d weights (offset %u, %llu bytes) exceed the weights chunk size(%u)", index,
            d.weights_offset, static_cast<unsigned long long>(weight_bytes), model->weights_size);
    return kEngineDnnFormat;
  }
  const uint64_t bias_bytes = uint64_t{d.rows} * 4u;
  if (uint64_t{d.biases_offset} + bias_bytes > model->biases_size) {
    SDK_LOG(kLogError, kLogKpd, kFn,
            "Layer %d biases (offset %u, %llu bytes) exceed the biases chunk size(%u)", index,
            d.biases_offset, static_cast<unsigned long long>(bias_bytes), model->biases_size);
    return kEngineDnnFormat;
  }
  // With a count of 0 the corrections offset is not looked at, and ProcessLayerTable stores a null
  // pointer for the layer.
  if (d.correction_count == 0) return kEngineSuccess;
  if (model->corrections == nullptr) return kEngineDnnFormat;
  const uint64_t correction_bytes = uint64_t{d.correction_count} * sizeof(DnnCorrection);
  if (uint64_t{d.corrections_offset} + correction_bytes > model->corrections_size) {
    SDK_LOG(kLogError, kLogKpd, kFn,
            "Layer %d corrections (offset %u, count %u) exceed the corrections chunk size(%u)",
            index, d.corrections_offset, d.correction_count, model->corrections_size);
    return kEngineDnnFormat;
  }
  // Each entry is checked once here, which lets later code index rows and columns by it directly.
  // The sign test has to come before the cast, which would turn a negative position into a large
  // unsigned one.
  for (uint32_t k = 0; k < d.correction_count; ++k) {
    const DnnCorrection c =
        LoadAt<DnnCorrection>(model->corrections, uint64_t{d.corrections_offset} + uint64_t{k} * 8u);
    if (c.row < 0 || static_cast<uint32_t>(c.row) >= d.rows || c.col < 0 ||
        static_cast<uint32_t>(c.col) >= d.cols) {
      SDK_LOG(kLogError, kLogKpd, kFn,
              "Layer %d correction %u at row %d, col %d lies outside the layer (%u x %u)", index, k,
              c.row, c.col, d.rows, d.cols);
      return kEngineDnnFormat;
    }
  }
  return kEngineSuccess;
}

int32_t ProcessLayerTable(DnnAcousticModel* model, const uint8_t* payload, uint32_t size,
                          MemoryPool* memory_pool, uint8_t* consumed) {
  constexpr const char* kFn = "DnnAcousticModelProcessFileChunk";
  // The descriptors hold offsets into the weight and bias chunks, so a table that arrives before
  // either of them is refused.
  if (model->weights == nullptr || model->biases == nullptr || payload == nullptr) {
    return kEngineDnnFormat;
  }
  const int32_t count = LayerCountFromChunkSize(size);
  // Must precede the descriptor loop, which fills a stack array of kDnnMaxLayers entries.
  if (count > kDnnMaxLayers) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Layers count(%d) exceeds maximal value(%u)", count,
            static_cast<unsigned>(kDnnMaxLayers));
    return kEngineNoMemory;
  }
  // The rounded count may claim more descriptors than the chunk holds, and
  // sizes above 32767 turn negative in the 16-bit conversion.
  if (count < 0 || uint64_t{static_cast<uint32_t>(count)} * sizeof(DnnLayerDescriptor) > size) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Layers count(%d) does not fit the layers chunk size(%u)",
            count, size);
    return kEngineDnnFormat;
  }

  DnnLayerDescriptor descriptors[kDnnMaxLayers];
  for (int32_t i = 0; i < count; ++i) {
    descriptors[i] = LoadAt<DnnLayerDescriptor>(payload, uint64_t{static_cast<uint32_t>(i)} * 40u);
  }
  // Running maximum over the first layer's columns and the rows seen so far. It is compared in the
  // loop so that the log names the layer that crossed the limit.
  uint32_t nodes = count > 0 ? descriptors[0].cols : 0;
  for (int32_t i = 0; i < count; ++i) {
    if (descriptors[i].rows > nodes) nodes = descriptors[i].rows;
    if (nodes > kDnnMaxNodes) {
      SDK_LOG(kLogError, kLogKpd, kFn,
              "Nodes count (%d) for layer %d exceeded max expected value (%u)",
              FxU32ToI32Wrap(nodes), i, kDnnMaxNodes);
      return kEngineNoMemory;
    }
  }
  // The descriptors are checked before anything is taken from the pool, so a table refused here
  // uses no pool memory and leaves model->layers unset.
  for (int32_t i = 0; i < count; ++i) {
    const int32_t status =
        CheckLayerDescriptor(model, i, descriptors[i], i > 0 ? descriptors[i - 1].rows : 0);
    if (status != kEngineSuccess) return status;
  }

  void* block = nullptr;
  const int32_t status = DnnAcousticModelAllocMemory(
      memory_pool, static_cast<uint32_t>(count) * static_cast<uint32_t>(sizeof(DnnLayer)), 8,
      &block);
  if (status != kEngineSuccess) {
    SDK_LOG(kLogError, kLogKpd, kFn, "DNN model context allocation failed with status = %d",
            status);
    return status;
  }
  DnnLayer* layers = static_cast<DnnLayer*>(block);
  for (int32_t i = 0; i < count; ++i) {
    const DnnLayerDescriptor& d = descriptors[i];
    DnnLayer& layer = layers[i];
    layer.cols = d.cols;
    layer.rows = d.rows;
    layer.weight_bits = d.weight_bits;
    layer.weight_fraction_bits = d.weight_fraction_bits;
    layer.bias_fraction_bits = d.bias_fraction_bits;
    layer.reserved = d.reserved;
    layer.correction_count = d.correction_count;
    // The layers point into the chunk payloads and copy nothing. The blob or the owned chunk
    // buffers must therefore live as long as the model is used.
    layer.weights = model->weights + d.weights_offset;
    layer.biases = reinterpret_cast<const int32_t*>(model->biases + d.biases_offset);
    layer.corrections =
        d.correction_count != 0
            ? reinterpret_cast<const DnnCorrection*>(model->corrections + d.corrections_offset)
            : nullptr;
    // Filled in later by a kDnnChunkExtra chunk, which has an effect only when it comes after the
    // layer table.
    layer.extra = nullptr;
  }
  model->layers = layers;
  model->layer_count = static_cast<int16_t>(count);
  // Bounded by the node check above; kept for the log line it documents.
  const uint32_t outputs = layers[count - 1].rows;
  if (outputs > kDnnMaxNodes) {
    SDK_LOG(kLogError, kLogKpd, kFn, "DNN Output size (%d) exceeded max expected value(%u)",
            FxU32ToI32Wrap(outputs), kDnnMaxNodes);
    return kEngineInvalidParameter;
  }
  // The index starts as the identity, node i at position i. DnnAcousticModelTrimOutputs later
  // replaces it with a map from old node to new row.
  model->output_count = static_cast<int32_t>(outputs);
  for (uint32_t i = 0; i < outputs; ++i) model->output_index[i] = static_cast<int32_t>(i);
  // The descriptors were copied, so the stream loader may free this buffer at once. On the error
  // returns the flag stays 0, and the buffer is kept until the model is destroyed.
  if (consumed != nullptr) *consumed = 1;
  return kEngineSuccess;
}

// x86 converts NaN and values outside the int32 range to INT32_MIN; doing
// the same keeps such scaling entries defined (their low 16 bits are 0).
int32_t DoubleToInt32(double v) {
  // Written as a negated range test because NaN fails both comparisons and so takes the INT32_MIN
  // branch. The lower bound is one below INT32_MIN because the cast truncates: -2147483648.5 still
  // becomes a valid INT32_MIN.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int16_t LowInt16(int32_t v) {
  // Keeps the low 16 bits as two's complement and does not saturate: 40000 becomes 40000 - 65536 =
  // -25536.
  const uint32_t low = static_cast<uint32_t>(v) & 0xFFFFu;
  return static_cast<int16_t>(low >= 0x8000u ? static_cast<int32_t>(low) - 0x10000
                                             : static_cast<int32_t>(low));
}

int32_t ProcessScalingF32(DnnAcousticModel* model, const uint8_t* payload, uint32_t size) {
  // Eight bytes per input: a float offset, then a float scale. More pairs than inputs are accepted
  // and the surplus is not converted, whereas ProcessScalingI16 demands the exact size.
  const uint32_t pairs = size / 8u;
  const uint32_t input_size = model->header.input_size;
  if (payload == nullptr || pairs < input_size) {
    SDK_LOG(kLogError, kLogKpd, "DnnAcousticModelProcessFileChunk",
            "Feature Scaling factor (%u) size is not expected (%u)", pairs, input_size);
    return kEngineInvalidParameter;
  }
  // The extra element keeps the array non-empty for an input size of 0.
  int16_t* converted = new (std::nothrow) int16_t[uint64_t{input_size} * 2u + 1u];
  if (converted == nullptr) return kEngineNoMemory;
  for (uint32_t i = 0; i < input_size; ++i) {
    const double offset = LoadAt<float>(payload, uint64_t{i} * 8u);
    const double scale = LoadAt<float>(payload, uint64_t{i} * 8u + 4u);
    const double one = double{1u << kDnnScalingFractionBits};
    // The two roundings differ for negative values. A scaled value of -2.5 becomes -3 as an offset
    // through std::round, but -2 as a scale, since trunc(-2.5 + 0.5) is -2. At +2.5 both give 3.
    // Swapping one form for the other would change the converted numbers.
    converted[2 * uint64_t{i}] = LowInt16(DoubleToInt32(std::round(offset * one)));
    converted[2 * uint64_t{i} + 1] = LowInt16(DoubleToInt32(std::trunc(scale * one + 0.5)));
  }
  // The former conversion is dropped only now, so a size or allocation failure above leaves the
  // model's scaling as it was.
  ReleaseConvertedScaling(model);
  model->feature_scaling = converted;
  // Refers to the payload itself, which is why this chunk is not reported as consumed although its
  // values were converted.
  model->feature_scaling_f32 = reinterpret_cast<const float*>(payload);
  model->feature_scaling_f32_count = pairs;
  model->scaling_source = kDnnScalingFromF32;
  return kEngineSuccess;
}

int32_t ProcessScalingI16(DnnAcousticModel* model, const uint8_t* payload, uint32_t size) {
  // Four bytes per input: an int16 offset and an int16 scale. The payload is used directly as
  // feature_scaling, so it has to stay alive with the model.
  const uint64_t expected = uint64_t{model->header.input_size} * 4u;
  if (payload == nullptr || size != expected) {
    SDK_LOG(kLogError, kLogKpd, "DnnAcousticModelProcessFileChunk",
            "Feature Scaling factor (%u) size is not expected (%u)", size / 4u,
            model->header.input_size);
    return kEngineInvalidParameter;
  }
  ReleaseConvertedScaling(model);
  model->feature_scaling = reinterpret_cast<const int16_t*>(payload);
  model->scaling_source = kDnnScalingFromI16;
  return kEngineSuccess;
}

}  // namespace

// ---- MemoryReader ------------------------------------------------------------

MemoryReader::MemoryReader(const void* data, uint64_t size)
    : data(static_cast<const uint8_t*>(data)), size(size), position(0) {}

MemoryReader::~MemoryReader() { Close(); }

// Returns the number of whole elements copied and leaves a partial one unread. With 10 bytes,
// element size 4 and count 3 it copies 2 elements and moves to 8; the next such call returns 0.
// The early test for zero element size also guards the division.
uint64_t MemoryReader::Read(void* dst, uint64_t elementSize, uint64_t count) {
  if (dst == nullptr || data == nullptr) return kAllOnes;
  if (elementSize == 0 || count == 0 || position >= size) return 0;
  const uint64_t whole = (size - position) / elementSize;
  const uint64_t n = whole < count ? whole : count;
  if (n == 0) return 0;
  std::memcpy(dst, data + position, n * elementSize);
  position += n * elementSize;
  return n;
}

int32_t MemoryReader::Seek(int32_t offset, uint32_t origin) {
  // The offset is sign-extended and added with unsigned wrap-around. From position 10, -4 leads to
  // 6; from position 2 it wraps to a huge value, which the size comparison refuses. Seeking
  // exactly to the end is allowed, and a refused seek leaves the position unchanged.
  const uint64_t delta = static_cast<uint64_t>(static_cast<int64_t>(offset));
  uint64_t target;
  switch (origin) {
    case 0: target = delta; break;
    case 1: target = position + delta; break;
    case 2: target = size + delta; break;
    default: return -1;
  }
  if (target > size) return -1;
  position = target;
  return 0;
}

int32_t MemoryReader::Tell(uint64_t* out) {
  if (out == nullptr) return -1;
  *out = position;
  return 0;
}

uint64_t MemoryReader::GetSize() { return size; }

// Forgets the bytes without freeing them, as the reader does not own them. It may run more than
// once: the stream loader closes its reader and the destructor closes it again.
int32_t MemoryReader::Close() {
  data = nullptr;
  size = kAllOnes;
  position = kAllOnes;
  return 0;
}

// ---- Loaders -------------------------------------------------------------------

int32_t DnnAcousticModelProcessFileChunk(DnnAcousticModel* model, uint32_t type,
                                         const uint8_t* payload, uint32_t size,
                                         MemoryPool* memory_pool, uint8_t* consumed) {
  // consumed is set to 1 in some cases but not cleared here, so the caller has to start it at 0.
  // It may be null, as it is when the chunks lie in a caller's blob.
  if (model == nullptr) return kEngineInvalidParameter;
  switch (type) {
    case kDnnChunkWeights:
      // A null payload gets size 0, so range checks cannot pass on it. If a second weights chunk
      // follows the layer table, the layers keep pointing into the first one, which is still there
      // in the blob or in the owned list.
      model->weights = payload;
      model->weights_size = payload != nullptr ? size : 0;
      return kEngineSuccess;
    case kDnnChunkBiases:
      model->biases = payload;
      model->biases_size = payload != nullptr ? size : 0;
      return kEngineSuccess;
    case kDnnChunkCorrections:
      model->corrections = payload;
      model->corrections_size = payload != nullptr ? size : 0;
      return kEngineSuccess;
    case kDnnChunkLayers:
      return ProcessLayerTable(model, payload, size, memory_pool, consumed);
    case kDnnChunkScalingF32:
      return ProcessScalingF32(model, payload, size);
    case kDnnChunkExtra:
      if (model->layers != nullptr && model->layer_count > 0) {
        model->layers[0].extra = payload;
      } else if (consumed != nullptr) {
        // Nothing refers to it, so a reader's copy need not be kept.
        *consumed = 1;
      }
      return kEngineSuccess;
    case kDnnChunkScalingI16:
      return ProcessScalingI16(model, payload, size);
    default:
      return kEngineSuccess;
  }
}

int32_t DnnAcousticModelInitFromMemory(DnnAcousticModel* model, const void* blob, uint64_t size,
                                       MemoryPool* memory_pool) {
  if (model == nullptr || blob == nullptr) return kEngineInvalidParameter;
  if (size < kAcousticModelHeaderSize) return kEngineDnnFormat;
  const AcousticModelFileHeader header = LoadAt<AcousticModelFileHeader>(blob, 0);
  // The scale is compared by its bit pattern, so just one exact float value is accepted.
  uint32_t scale_bits = 0;
  std::memcpy(&scale_bits, &header.scale, sizeof scale_bits);
  // Chunk bytes whose sum with the header leaves 32 bits are refused too.
  const uint64_t end = uint64_t{header.chunk_bytes} + kAcousticModelHeaderSize;
  if (header.magic != kAcousticModelMagic || scale_bits != kDnnModelScaleBits || end > size ||
      end > UINT32_MAX) {
    return kEngineDnnFormat;
  }
  // Comes after the header checks, so a blob with a refused header leaves the model unchanged.
  ResetModelFields(model, header);

  const uint8_t* bytes = static_cast<const uint8_t*>(blob);
  uint64_t offset = kAcousticModelHeaderSize;
  int32_t status = kEngineSuccess;
  // Bytes at the end that are too few for a chunk header are ignored, as is anything in the blob
  // beyond the size the header gives.
  while (offset + kDnnChunkHeaderSize <= end) {
    const uint32_t type = LoadAt<uint32_t>(bytes, offset);
    const uint32_t chunk_size = LoadAt<uint32_t>(bytes, offset + 4);
    const uint64_t payload = offset + kDnnChunkHeaderSize;
    // Computed in 64 bits before the payload is touched. A chunk that ends exactly at the end of
    // the area is accepted.
    if (payload + chunk_size > end) {
      status = kEngineDnnFormat;
      break;
    }
    if (IsChunkProcessed(model, type, chunk_size)) {
      status = DnnAcousticModelProcessFileChunk(model, type, bytes + payload, chunk_size,
                                                memory_pool, nullptr);
      if (status != kEngineSuccess) break;
    }
    offset = payload + chunk_size;
  }
  if (status == kEngineSuccess) status = CheckLoadedModel(model);
  // The converted scaling is the one heap allocation made on this path. A layer array already
  // taken from the caller's pool stays there.
  if (status != kEngineSuccess) ReleaseConvertedScaling(model);
  return status;
}

namespace {

DnnAcousticModel* DnnAcousticModelCreateAcousticModel(const AcousticModelFileHeader& header) {
  if (header.model_type != kAcousticModelTypeDnn) {
    SDK_LOG(kLogError, kLogKpd, "DnnAcousticModelCreateAcousticModel", "Unknown model type = %u",
            header.model_type);
    return nullptr;
  }
  DnnAcousticModel* model = new (std::nothrow) DnnAcousticModel();
  if (model != nullptr) ResetModelFields(model, header);
  return model;
}

// Bytes the reader still holds, or 0 when it cannot tell.
uint64_t RemainingBytes(BlockDataReader* reader) {
  uint64_t position = 0;
  // With a failed Tell the result is 0, so LoadChunks refuses any non-empty chunk of that reader.
  if (reader->Tell(&position) != 0) return 0;
  const uint64_t size = reader->GetSize();
  return position <= size ? size - position : 0;
}

// Seek takes a signed 32-bit offset, so large chunks are passed over in steps.
bool SkipBytes(BlockDataReader* reader, uint32_t size) {
  uint32_t left = size;
  while (left > 0) {
    // A size of 0xC0000000 takes two seeks: 0x7FFFFFFF first, then the remaining 0x40000001.
    const uint32_t step = left < 0x7FFFFFFFu ? left : 0x7FFFFFFFu;
    if (reader->Seek(static_cast<int32_t>(step), 1) != 0) return false;
    left -= step;
  }
  return true;
}

// The chunk loop of the stream loader; true when the whole chunk area was
// read and processed.
bool LoadChunks(DnnAcousticModel* model, BlockDataReader* reader, MemoryPool* memory_pool) {
  constexpr const char* kFn = "DnnAcousticModelLoad";
  const uint32_t chunk_bytes = model->header.chunk_bytes;
  // Counts bytes of the chunk area without the file header, the same base as chunk_bytes.
  uint64_t bytes_read = 0;
  while (bytes_read + kDnnChunkHeaderSize <= chunk_bytes) {
    uint32_t chunk_header[2] = {0, 0};
    if (reader->Read(chunk_header, kDnnChunkHeaderSize, 1) != 1) {
      // The header counts more chunks than the stream holds.
      SDK_LOG(kLogError, kLogKpd, kFn,
              "Reading acoustic model chunk header failed. Read data(%u), model size(%u)",
              static_cast<uint32_t>(bytes_read), chunk_bytes);
      return false;
    }
    const uint32_t type = chunk_header[0];
    const uint32_t size = chunk_header[1];
    bytes_read += kDnnChunkHeaderSize;
    if (bytes_read + size > chunk_bytes) {
      SDK_LOG(kLogError, kLogKpd, kFn,
              "Reading acoustic model chunk failed: read data(%u) + chunk size(%u) > model size(%u)",
              static_cast<uint32_t>(bytes_read), size, chunk_bytes);
      return false;
    }
    if (!IsChunkProcessed(model, type, size)) {
      // The size is compared with the rest of the stream before seeking, so a skipped chunk that
      // claims too much fails here and not at a later read.
      if (size > RemainingBytes(reader) || !SkipBytes(reader, size)) {
        SDK_LOG(kLogError, kLogKpd, kFn, "Skipping data chunk failed. Type = %u , size = %u",
                type, size);
        return false;
      }
    } else {
      // Checked first so that a size from the file never drives an
      // allocation larger than the stream.
      uint8_t* buffer = size <= RemainingBytes(reader) ? NewOwnedChunk(size) : nullptr;
      // The chunk is read as one element of size bytes, so a short read yields 0 and is treated as
      // a failure.
      if (buffer == nullptr || reader->Read(buffer, size, 1) != 1) {
        SDK_LOG(kLogError, kLogKpd, kFn, "Reading data chunk failed. Type = %u , size = %u", type,
                size);
        if (buffer != nullptr) FreeOwnedChunk(buffer);
        return false;
      }
      uint8_t consumed = 0;
      const int32_t status =
          DnnAcousticModelProcessFileChunk(model, type, buffer, size, memory_pool, &consumed);
      // Ownership is settled before the status is looked at. A failed chunk's buffer is then
      // either freed or in the model's list, where DnnAcousticModelDestroy finds it.
      if (consumed != 0) {
        FreeOwnedChunk(buffer);
      } else {
        KeepOwnedChunk(model, buffer);
      }
      if (status != kEngineSuccess) {
        SDK_LOG(kLogError, kLogKpd, kFn,
                "Processing data chunk failed with status = %d. Type = %u , size = %u", status,
                type, size);
        return false;
      }
    }
    bytes_read += size;
  }
  return true;
}

}  // namespace

DnnAcousticModel* DnnAcousticModelLoad(BlockDataReader* reader) {
  constexpr const char* kFn = "DnnAcousticModelLoad";
  // Value-initialised, so the pool starts zeroed. This function owns it until the end, and each
  // return after this line frees it or hands it to the model. A non-null reader is closed on each
  // of them too.
  uint8_t* pool_memory = new (std::nothrow) uint8_t[kDnnReaderMemoryPoolSize]();
  if (reader == nullptr || pool_memory == nullptr) {
    delete[] pool_memory;
    if (reader != nullptr) reader->Close();
    return nullptr;
  }
  MemoryPool memory_pool{};
  MemoryPoolSetUp(&memory_pool, pool_memory, kDnnReaderMemoryPoolSize);

  AcousticModelFileHeader header{};
  const uint64_t read = reader->Read(&header, sizeof header, 1);
  DnnAcousticModel* model = nullptr;
  if (read != 1) {
    SDK_LOG(kLogError, kLogKpd, kFn, "Reading AcousticModelFileHeader failed. Read bytes = %u",
            static_cast<uint32_t>(read));
  } else if (header.magic != kAcousticModelMagic) {
    SDK_LOG(kLogError, kLogKpd, kFn, "AcousticModelFileHeader has unknown magic = %u",
            header.magic);
  } else if (uint64_t{header.chunk_bytes} + kAcousticModelHeaderSize > UINT32_MAX) {
    SDK_LOG(kLogError, kLogKpd, kFn, "AcousticModelFileHeader has invalid chunk bytes = %u",
            header.chunk_bytes);
  } else {
    model = DnnAcousticModelCreateAcousticModel(header);
    if (model == nullptr) SDK_LOG(kLogError, kLogKpd, kFn, "Acoustic model creation failed");
  }
  if (model == nullptr) {
    reader->Close();
    delete[] pool_memory;
    return nullptr;
  }

  // With no room for a chunk header the loop is skipped, and CheckLoadedModel decides: such a
  // model passes only if its input size is 0.
  const bool loaded =
      header.chunk_bytes < kDnnChunkHeaderSize || LoadChunks(model, reader, &memory_pool);
  reader->Close();
  if (!loaded || CheckLoadedModel(model) != kEngineSuccess) {
    // model->pool_memory is still null at this point, so destroying the model does not free the
    // pool and the separate delete[] is needed.
    DnnAcousticModelDestroy(model);
    delete[] pool_memory;
    return nullptr;
  }
  // Hands the pool, which contains the layer array, to the model. The MemoryPool object was local,
  // so nothing more can be allocated from this block. The non-null pointer also tells
  // DnnAcousticModelTrimOutputs that the model's rows are writable.
  model->pool_memory = pool_memory;
  return model;
}

// Frees what the model owns but not the model object, so it also suits an object that was not
// created here. Pointers are cleared as they are freed, which makes a repeated call harmless.
// Layers of an in-place model lie in the caller's pool and are merely forgotten.
void DnnAcousticModelRelease(DnnAcousticModel* model) {
  if (model == nullptr) return;
  ReleaseConvertedScaling(model);
  ReleaseOwnedChunks(model);
  delete[] static_cast<uint8_t*>(model->pool_memory);
  model->pool_memory = nullptr;
  model->layers = nullptr;
  model->layer_count = 0;
  model->weights = nullptr;
  model->biases = nullptr;
  model->corrections = nullptr;
  model->feature_scaling = nullptr;
  model->feature_scaling_f32 = nullptr;
  model->feature_scaling_f32_count = 0;
}

void DnnAcousticModelDestroy(DnnAcousticModel* model) {
  if (model == nullptr) return;
  DnnAcousticModelRelease(model);
  delete model;
}

// ---- Buffers ----------------------------------------------------------------

int32_t DnnAcousticModelAllocBuffers(DnnAcousticModel* model, MemoryPool* memory_pool,
                                     DnnInputBuffer* out) {
  if (model == nullptr || memory_pool == nullptr || out == nullptr) return kEngineInvalidParameter;
  uint64_t max_cols = 0;
  uint64_t max_rows = 0;
  for (int32_t i = 0; i < model->layer_count; ++i) {
    if (model->layers[i].cols > max_cols) max_cols = model->layers[i].cols;
    if (model->layers[i].rows > max_rows) max_rows = model->layers[i].rows;
  }
  // Row widths are padded to a multiple of 4 samples, 8 bytes, so that each row starts 8-aligned
  // after the pointer table.
  max_cols = RoundUp(max_cols, 4);
  max_rows = RoundUp(max_rows, 4);
  const uint64_t frames = model->input_frames;
  // input_frames row pointers (8 bytes = 4 int16 each) followed by the rows.
  const uint64_t bytes = (max_cols + 4) * frames * 2;
  // The pool takes a 32-bit size, so the 64-bit total is checked before the cast. For 130 columns
  // and 2 frames the width becomes 132 and the total (132 + 4) * 2 * 2 = 544: 16 bytes of pointers
  // and 528 of samples.
  if (bytes > UINT32_MAX || max_rows > UINT32_MAX) return kEngineNoMemory;
  // Happens when input_frames is 0. A model without layers still needs room for its row pointers.
  if (bytes == 0) return kEngineInvalidParameter;
  void* block = nullptr;
  const int32_t status =
      MemoryPoolAllocate(memory_pool, static_cast<uint32_t>(bytes), 8, &block);
  if (status != kEngineSuccess) return status;
  std::memset(block, 0, bytes);
  int16_t** rows = static_cast<int16_t**>(block);
  int16_t* first_row = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(block) + frames * 8);
  for (uint64_t f = 0; f < frames; ++f) rows[f] = first_row + f * max_cols;
  // Set only after the allocation succeeded. It holds the rounded-up number of rows, not the exact
  // one.
  model->widest_output = static_cast<uint32_t>(max_rows);
  out->block = block;
  out->rows = rows;
  return kEngineSuccess;
}

// ---- Trimming ---------------------------------------------------------------

int32_t DnnAcousticModelTrimOutputs(DnnAcousticModel* model, const uint16_t kept[], int32_t n) {
  if (model == nullptr || kept == nullptr || n < 1) return kEngineInvalidParameter;
  // Trimming rewrites rows in place; an in-place model's rows are the
  // caller's read-only blob.
  if (model->pool_memory == nullptr) {
    SDK_LOG(kLogError, kLogKpd, "DnnAcousticModelTrimOutputs",
            "Only a model loaded from a stream can be trimmed");
    return kEngineInvalidParameter;
  }
  // A second trim is refused because output_index no longer is the identity. This and the checks
  // below precede the first change, so a refused call leaves the model as it was.
  if (model->trimmed != 0) return kEngineFailure;
  if (model->layers == nullptr || model->layer_count < 1 || model->output_count < 1 ||
      model->output_count > static_cast<int32_t>(kDnnMaxNodes)) {
    return kEngineNoMemory;
  }
  if (model->output_index[model->output_count - 1] < kept[n - 1]) return kEngineNoMemory;
  // Strictly ascending input means kept[j] >= j, so rows move only towards the front and none is
  // overwritten before it has been copied. Duplicates are refused with it.
  for (int32_t j = 1; j < n; ++j) {
    if (kept[j] <= kept[j - 1]) return kEngineInvalidParameter;
  }
  DnnLayer& last = model->layers[model->layer_count - 1];
  if (kept[n - 1] >= last.rows) return kEngineNoMemory;
  if (last.correction_count > 0 && last.corrections == nullptr) return kEngineFailure;

  // Trimming rewrites the layer's rows where they lie.
  uint8_t* weights = const_cast<uint8_t*>(last.weights);
  uint8_t* biases = reinterpret_cast<uint8_t*>(const_cast<int32_t*>(last.biases));
  // In a one-layer model the last layer is also layer 0, whose weights take two bytes.
  const uint64_t row_bytes = uint64_t{last.cols} * (model->layer_count == 1 ? 2u : 1u);
  for (int32_t i = 0; i < static_cast<int32_t>(last.rows) && i < static_cast<int32_t>(kDnnMaxNodes);
       ++i) {
    model->output_index[i] = -1;
  }
  // With 5 rows and kept = {1, 3, 4}, row 1 moves to 0, row 3 to 1 and row 4 to 2. output_index
  // ends as {-1, 0, -1, 1, 2}, where -1 marks a dropped node.
  for (int32_t j = 0; j < n; ++j) {
    const uint32_t old = kept[j];
    if (old != static_cast<uint32_t>(j)) {
      std::memmove(weights + uint64_t{static_cast<uint32_t>(j)} * row_bytes,
                   weights + uint64_t{old} * row_bytes, row_bytes);
      std::memmove(biases + uint64_t{static_cast<uint32_t>(j)} * 4u, biases + uint64_t{old} * 4u, 4);
    }
    model->output_index[old] = j;
  }

  if (last.correction_count > 0) {
    uint8_t* corrections = reinterpret_cast<uint8_t*>(const_cast<DnnCorrection*>(last.corrections));
    // Compacts the list in place. survivors cannot exceed k, so a write does not reach an entry
    // that is still to be read.
    uint32_t survivors = 0;
    for (uint32_t k = 0; k < last.correction_count; ++k) {
      DnnCorrection c = LoadAt<DnnCorrection>(corrections, uint64_t{k} * 8u);
      // kept is strictly ascending: the first match is the only one.
      int32_t lo = 0;
      int32_t hi = n;
      while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (static_cast<int32_t>(kept[mid]) < c.row) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      // lo is the first kept node not below the correction's row. For kept = {1, 3, 4}, a
      // correction at row 3 is moved to row 1, while one at row 2 finds 3 and is dropped with its
      // row.
      if (lo < n && static_cast<int32_t>(kept[lo]) == c.row) {
        c.row = static_cast<int16_t>(lo);
        std::memcpy(corrections + uint64_t{survivors} * 8u, &c, sizeof c);
        ++survivors;
      }
    }
    last.correction_count = survivors;
  }

  last.rows = static_cast<uint32_t>(n);
  // Only the header gets the new count. model->output_count keeps the old number of nodes, which
  // output_index is still indexed by.
  model->header.output_count = static_cast<uint32_t>(n);
  model->trimmed = 1;
  return kEngineSuccess;
}

// ---- Writer -------------------------------------------------------------------

namespace {

void WriteU32(std::ostream& stream, uint32_t v) {
  // Written in the machine's byte order, matching the way the loaders read it.
  stream.write(reinterpret_cast<const char*>(&v), sizeof v);
}

void WriteChunkHeader(std::ostream& stream, uint32_t type, uint64_t size) {
  WriteU32(stream, type);
  WriteU32(stream, static_cast<uint32_t>(size));
}

void WriteZeros(std::ostream& stream, uint64_t count) {
  static const char kZeros[8] = {};
  // count must not exceed 8, the length of the array. The padding passed in is at most 7.
  stream.write(kZeros, static_cast<std::streamsize>(count));
}

}  // namespace

int32_t DnnAcousticModelWrite(const DnnAcousticModel* model, std::ostream& stream, uint32_t* size) {
  if (model == nullptr || size == nullptr) return kEngineInvalidParameter;
  if (model->layer_count < 0 || (model->layer_count > 0 && model->layers == nullptr)) {
    return kEngineInvalidParameter;
  }
  const uint32_t input_size = model->header.input_size;
  if (input_size > 0 && model->feature_scaling == nullptr) return kEngineInvalidParameter;
  const int32_t layer_count = model->layer_count;
  const DnnLayer* layers = model->layers;
  // Done before any output, so a model the loaders could not take back leaves the stream
  // untouched.
  for (int32_t i = 0; i < layer_count; ++i) {
    if (!LayerHasCells("DnnAcousticModelWrite", i, layers[i].rows, layers[i].cols)) {
      return kEngineInvalidParameter;
    }
  }

  auto weight_bytes = [&](int32_t i) {
    return uint64_t{layers[i].rows} * layers[i].cols * (i == 0 ? 2u : 1u);
  };
  uint64_t weights_size = 0;
  uint64_t biases_size = 0;
  uint64_t corrections_size = 0;
  for (int32_t i = 0; i < layer_count; ++i) {
    // Each layer's weights are padded to 8 bytes inside the chunk: 3 rows by 5 columns take 30
    // bytes padded to 32 in layer 0, and 15 padded to 16 in a later one. The offsets computed for
    // the descriptors must follow the same rounding.
    weights_size += RoundUp(weight_bytes(i), 8);
    biases_size += uint64_t{layers[i].rows} * 4u;
    // Layer 0 is left out here, in the corrections chunk and in its descriptor, which keeps a
    // count of 0. The three places have to agree or the following offsets would shift.
    if (i > 0) corrections_size += uint64_t{layers[i].correction_count} * 8u;
  }
  const uint64_t layers_size = uint64_t{static_cast<uint32_t>(layer_count)} * 40u;
  const uint64_t scaling_size = uint64_t{input_size} * 4u;
  // One file header, five chunk headers and their payloads. A layer's extra data has no part in
  // the sum and is not written.
  const uint64_t total = kAcousticModelHeaderSize + 5 * kDnnChunkHeaderSize + weights_size +
                         biases_size + corrections_size + layers_size + scaling_size;
  if (total > UINT32_MAX) return kEngineNoMemory;

  // The model may start anywhere in the stream, but the stream has to be seekable, because the
  // header is rewritten at this position later.
  const std::ostream::pos_type start = stream.tellp();
  if (start == std::ostream::pos_type(-1)) return kEngineFailure;
  // Reserves the space. chunk_bytes may still describe the model as it was loaded, before trimming
  // or re-padding, and is corrected by the second write.
  stream.write(reinterpret_cast<const char*>(&model->header), sizeof model->header);

  WriteChunkHeader(stream, kDnnChunkWeights, weights_size);
  for (int32_t i = 0; i < layer_count; ++i) {
    const uint64_t bytes = weight_bytes(i);
    stream.write(reinterpret_cast<const char*>(layers[i].weights), static_cast<std::streamsize>(bytes));
    WriteZeros(stream, RoundUp(bytes, 8) - bytes);
  }
  WriteChunkHeader(stream, kDnnChunkBiases, biases_size);
  for (int32_t i = 0; i < layer_count; ++i) {
    stream.write(reinterpret_cast<const char*>(layers[i].biases),
                 static_cast<std::streamsize>(uint64_t{layers[i].rows} * 4u));
  }
  WriteChunkHeader(stream, kDnnChunkCorrections, corrections_size);
  for (int32_t i = 1; i < layer_count; ++i) {
    if (layers[i].correction_count == 0) continue;
    stream.write(reinterpret_cast<const char*>(layers[i].corrections),
                 static_cast<std::streamsize>(uint64_t{layers[i].correction_count} * 8u));
  }
  // The table follows the three chunks it refers to, the order ProcessLayerTable depends on when
  // the file is loaded again.
  WriteChunkHeader(stream, kDnnChunkLayers, layers_size);
  uint64_t weights_offset = 0;
  uint64_t biases_offset = 0;
  uint64_t corrections_offset = 0;
  for (int32_t i = 0; i < layer_count; ++i) {
    const DnnLayer& layer = layers[i];
    DnnLayerDescriptor d{};
    d.rows = layer.rows;
    d.cols = layer.cols;
    d.weight_bits = i == 0 ? 16u : 8u;
    d.weight_fraction_bits = layer.weight_fraction_bits;
    d.bias_fraction_bits = layer.bias_fraction_bits;
    // For layer 0 the skipped offsets stay 0, which is also where its weights and biases begin.
    if (i > 0) {
      d.correction_count = layer.correction_count;
      d.weights_offset = static_cast<uint32_t>(weights_offset);
      d.biases_offset = static_cast<uint32_t>(biases_offset);
      d.corrections_offset = static_cast<uint32_t>(corrections_offset);
      corrections_offset += uint64_t{layer.correction_count} * 8u;
    }
    weights_offset += RoundUp(weight_bytes(i), 8);
    biases_offset += uint64_t{layer.rows} * 4u;
    stream.write(reinterpret_cast<const char*>(&d), sizeof d);
  }
  // Scaling is stored in int16 form even if it was loaded as floats. The float pairs are lost, but
  // loading the file again gives the same converted values.
  WriteChunkHeader(stream, kDnnChunkScalingI16, scaling_size);
  if (scaling_size > 0) {
    stream.write(reinterpret_cast<const char*>(model->feature_scaling),
                 static_cast<std::streamsize>(scaling_size));
  }

  stream.flush();
  AcousticModelFileHeader header = model->header;
  header.chunk_bytes = static_cast<uint32_t>(total - kAcousticModelHeaderSize);
  stream.seekp(start);
  stream.write(reinterpret_cast<const char*>(&header), sizeof header);
  // Moves back behind the model, so that whatever the caller writes next does not overwrite the
  // chunks.
  stream.seekp(start + static_cast<std::streamoff>(total));
  stream.flush();
  // Stream errors persist, so one test at the end covers the writes above. size is set only on
  // success, though a failed call may already have written part of the model.
  if (!stream.good()) return kEngineFailure;
  *size = static_cast<uint32_t>(total);
  return kEngineSuccess;
}
