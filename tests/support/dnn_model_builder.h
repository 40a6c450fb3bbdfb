// Builds DNN acoustic-model files for tests.
//
// DnnTestModel describes a network by its layers (sizes, weights, biases,
// corrections, fraction bits) and input scaling; WriteDnnModelFile turns it
// into a file through DnnAcousticModelWrite, so test files have exactly the
// layout the product writes:
//
//   DnnTestModel model = MakeRandomDnnModel({143, 32, 16, 12}, options);
//   std::vector<uint8_t> file = WriteDnnModelFile(model);
//
// DnnFileBuilder edits a file at the chunk and byte level for odd and broken
// inputs: chunk order, duplicates, f32 scaling, wrong size fields,
// truncation, any header field.
//
//   auto bytes = DnnFileBuilder::Parse(file).MoveChunkToFront(kDnnChunkLayers).Bytes();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dnn_acoustic_model.h"

namespace test_support {

struct DnnTestLayer {
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t weight_fraction_bits = 0;
  uint32_t bias_fraction_bits = 24;
  std::vector<int16_t> weights16;  // layer 0: rows x cols, row after row
  std::vector<int8_t> weights8;    // later layers: rows x cols
  std::vector<int32_t> biases;     // rows
  std::vector<DnnCorrection> corrections;
};

struct DnnTestModel {
  uint32_t input_size = 0;
  std::optional<uint32_t> output_count;  // header field; default: last layer's rows
  float scale = 1.0f / 16777216.0f;      // 2^-24, as the in-place loader requires
  uint8_t reserved[92] = {};
  std::vector<int16_t> scaling;  // {offset, scale} pairs, 13 fraction bits, input_size pairs
  std::vector<DnnTestLayer> layers;
};

struct DnnRandomModelOptions {
  uint32_t seed = 1;
  // Layer 0: 16-bit weights in [-limit, limit] with these fraction bits.
  uint32_t layer0_weight_fraction_bits = 12;
  int32_t layer0_weight_limit = 400;
  uint32_t layer0_bias_fraction_bits = 24;
  int32_t layer0_bias_limit = 1 << 22;
  // Later layers: int8 weights, bias fraction bits = weight fraction bits + 8.
  uint32_t weight_fraction_bits = 6;
  int32_t weight_limit = 40;
  int32_t bias_limit = 1 << 12;
  // Corrections on each layer after layer 0 (weights in [-limit, limit]).
  uint32_t corrections_per_layer = 0;
  int32_t correction_weight_limit = 3;
  // Scaling pairs: offsets in [-limit, limit], scales in [low, high].
  int32_t scaling_offset_limit = 2048;
  int32_t scaling_scale_low = 2048;
  int32_t scaling_scale_high = 8192;
};

// widths = {input size, rows of layer 0, rows of layer 1, ...}; layer i
// takes layer i - 1's rows as columns (layer 0 the input size).
DnnTestModel MakeRandomDnnModel(const std::vector<uint32_t>& widths,
                                const DnnRandomModelOptions& options = {});

// A DnnAcousticModel whose layers and scaling point into a DnnTestModel
// (which must outlive it), as the writer and the forward pass see a model.
class DnnModelView {
 public:
  explicit DnnModelView(const DnnTestModel& model);
  DnnAcousticModel* get() { return model_.get(); }

 private:
  std::unique_ptr<DnnAcousticModel> model_;
  std::vector<DnnLayer> layers_;
};

// The file DnnAcousticModelWrite produces for the model; throws when it fails.
std::vector<uint8_t> WriteDnnModelFile(const DnnTestModel& model);
std::vector<uint8_t> WriteDnnModel(const DnnAcousticModel* model);

// The f32 {offset, scale} pairs that a 0x20004 chunk stores for these int16
// pairs (13 fraction bits); the loaders convert them back exactly when no
// scale is negative (scales are rounded by truncating scale + 0.5).
std::vector<float> DnnF32ScalingOf(const std::vector<int16_t>& pairs);

struct DnnTestChunk {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  std::optional<uint32_t> size_field;  // written instead of payload.size()
};

class DnnFileBuilder {
 public:
  // A header (magic, DNN type, scale 2^-24) without chunks.
  DnnFileBuilder();
  // Splits a well-formed file into its header and chunks.
  static DnnFileBuilder Parse(const std::vector<uint8_t>& file);
  static DnnFileBuilder FromModel(const DnnTestModel& model);

  AcousticModelFileHeader& header() { return header_; }
  std::vector<DnnTestChunk>& chunks() { return chunks_; }
  // Index of the first chunk of a type; chunks().size() when there is none.
  size_t IndexOf(uint32_t type) const;
  DnnTestChunk& Chunk(uint32_t type);

  DnnFileBuilder& SetMagic(uint32_t magic);
  DnnFileBuilder& SetModelType(uint32_t type);
  DnnFileBuilder& SetScale(float scale);
  DnnFileBuilder& SetInputSize(uint32_t size);
  DnnFileBuilder& SetOutputCount(uint32_t count);
  // Written instead of the computed chunk bytes.
  DnnFileBuilder& SetChunkBytes(uint32_t chunk_bytes);

  DnnFileBuilder& AddChunk(uint32_t type, std::vector<uint8_t> payload);
  DnnFileBuilder& InsertChunk(size_t index, uint32_t type, std::vector<uint8_t> payload);
  DnnFileBuilder& RemoveChunks(uint32_t type);
  DnnFileBuilder& MoveChunkToFront(uint32_t type);
  DnnFileBuilder& MoveChunkToBack(uint32_t type);
  // Appends a copy of the first chunk of the type at the end.
  DnnFileBuilder& DuplicateChunk(uint32_t type);
  // Replaces every scaling chunk by one 0x20004 chunk of f32 {offset, scale}
  // pairs, inserted where the first scaling chunk was.
  DnnFileBuilder& UseF32Scaling(const std::vector<float>& pairs);
  // Writes size instead of the payload size in the chunk's header.
  DnnFileBuilder& SetChunkSizeField(uint32_t type, uint32_t size);
  // Replaces one field of layer i's descriptor in the layer table.
  DnnFileBuilder& SetLayerField(size_t layer, size_t field, uint32_t value);
  // Keeps the first size bytes of the file.
  DnnFileBuilder& Truncate(size_t size);

  std::vector<uint8_t> Bytes() const;

 private:
  AcousticModelFileHeader header_{};
  std::vector<DnnTestChunk> chunks_;
  std::optional<uint32_t> chunk_bytes_;
  std::optional<size_t> truncate_;
};

struct InPlaceBlob;

// A model mapped in place over an exactly sized copy of a file (AddressSanitizer
// sees any read past its end), with a private pool for the layer array.
class InPlaceDnnModel {
 public:
  explicit InPlaceDnnModel(const std::vector<uint8_t>& file, size_t misalign = 0,
                           uint32_t pool_size = kDnnReaderMemoryPoolSize);
  ~InPlaceDnnModel();
  InPlaceDnnModel(const InPlaceDnnModel&) = delete;
  InPlaceDnnModel& operator=(const InPlaceDnnModel&) = delete;

  int32_t status() const { return status_; }
  DnnAcousticModel* model() { return model_.get(); }
  MemoryPool* pool() { return &pool_; }
  const uint8_t* blob() const;

 private:
  std::unique_ptr<InPlaceBlob> blob_;
  std::vector<uint8_t> pool_memory_;
  MemoryPool pool_{};
  std::unique_ptr<DnnAcousticModel> model_;
  int32_t status_;
};

struct DnnModelDestroyer {
  void operator()(DnnAcousticModel* model) const { DnnAcousticModelDestroy(model); }
};
using OwnedDnnModel = std::unique_ptr<DnnAcousticModel, DnnModelDestroyer>;

// DnnAcousticModelLoad through a MemoryReader over the bytes.
OwnedDnnModel LoadDnnModel(const std::vector<uint8_t>& file);

// One forward pass over a linear window of the model's input size, with
// buffers sized by DnnAcousticModelAllocBuffers from a private pool; the
// scores of the last layer. Throws when the pass refuses.
std::vector<int32_t> ScoreDnnWindow(DnnAcousticModel* model, const std::vector<int16_t>& window);

// Payload helpers.
std::vector<uint8_t> DnnLayerTablePayload(const std::vector<DnnLayerDescriptor>& layers);
std::vector<DnnLayerDescriptor> DnnParseLayerTable(const std::vector<uint8_t>& payload);
std::vector<uint8_t> DnnCorrectionsPayload(const std::vector<DnnCorrection>& corrections);
std::vector<uint8_t> DnnScalingPayload(const std::vector<int16_t>& pairs);
std::vector<uint8_t> DnnF32ScalingPayload(const std::vector<float>& pairs);

// Field indexes of DnnLayerDescriptor, for SetLayerField.
enum DnnLayerField : size_t {
  kDnnFieldRows = 0,
  kDnnFieldCols = 1,
  kDnnFieldWeightBits = 2,
  kDnnFieldWeightFractionBits = 3,
  kDnnFieldBiasFractionBits = 4,
  kDnnFieldReserved = 5,
  kDnnFieldCorrectionCount = 6,
  kDnnFieldWeightsOffset = 7,
  kDnnFieldBiasesOffset = 8,
  kDnnFieldCorrectionsOffset = 9,
};

}  // namespace test_support
