// Morv model files for tests, built byte by byte from the file layout (never
// through the model): the 116-byte header, then chunks in the order added,
// each with its 8-byte prefix. Any header or block field, any chunk length
// and any byte can be broken, chunks repeated or left out, the file cut.
//
//   LayerRecordList layers;
//   layers.Add(MakeAffineI16Record(2, 4, weights, bias));
//   std::vector<uint8_t> file = MorvFileBuilder(4, 2)
//       .Parameters(10, 100, 3)        // historyFrames, resetPeriod, S
//       .InputBlock(256.0f)            // inputScalingFactor
//       .Network(layers)
//       .Bytes();
//
// WriteMorvFile writes a loaded model back: header, parameter block, input
// block, network chunk from each layer's Save (the order the builder uses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "nn/morv_acoustic_model.h"
#include "tests/support/layer_record_builder.h"

namespace test_support {

// The parameter block with the model's defaults in the fields not named.
std::vector<uint8_t> MorvParameterBlock(int32_t historyFrames, int32_t resetPeriod,
                                        int32_t subsamplingFactor);
// The input block: the scaling factor at 0, `second` at 4, zeros.
std::vector<uint8_t> MorvInputBlock(float inputScalingFactor, float second = 0.0f);
// The network chunk's payload: 44 zero bytes, the layer count (the list's
// own by default), the records.
std::vector<uint8_t> MorvNetworkChunk(const LayerRecordList& layers);

class MorvFileBuilder {
 public:
  MorvFileBuilder(uint32_t inputVectorSize, uint32_t outputVectorSize);

  // Header fields (the chunk-bytes word at 4 follows the chunks unless set).
  MorvFileBuilder& Magic(uint32_t magic);
  MorvFileBuilder& ModelType(uint32_t type);
  MorvFileBuilder& ChunkBytesField(uint32_t value);
  MorvFileBuilder& HeaderScale(float scale);
  MorvFileBuilder& InputVectorSize(uint32_t size);
  MorvFileBuilder& OutputVectorSize(uint32_t size);

  // Chunks, appended in call order.
  MorvFileBuilder& Parameters(int32_t historyFrames, int32_t resetPeriod,
                              int32_t subsamplingFactor);
  MorvFileBuilder& InputBlock(float inputScalingFactor, float second = 0.0f);
  MorvFileBuilder& Network(const LayerRecordList& layers);
  MorvFileBuilder& Chunk(uint32_t type, std::vector<uint8_t> payload);
  // The length word of chunk `index` (in call order) instead of its size.
  MorvFileBuilder& ChunkLengthField(size_t index, uint32_t length);

  // Byte faults, applied last in order: a word or a byte at a file offset,
  // stray bytes after the chunks, the file cut to `size` bytes.
  MorvFileBuilder& Set(size_t offset, uint32_t value);
  MorvFileBuilder& SetByte(size_t offset, uint8_t value);
  MorvFileBuilder& TrailingBytes(size_t count, uint8_t fill = 0);
  MorvFileBuilder& Truncate(size_t size);

  size_t chunkCount() const { return chunks_.size(); }
  // File offset of chunk i's prefix and of its payload.
  size_t ChunkOffset(size_t index) const;
  size_t PayloadOffset(size_t index) const { return ChunkOffset(index) + kMorvChunkPrefixSize; }

  std::vector<uint8_t> Bytes() const;
  // The file as a T-DNN model record (type 9).
  std::vector<uint8_t> RecordBytes() const;

 private:
  struct ChunkEntry {
    uint32_t type;
    std::vector<uint8_t> payload;
    std::optional<uint32_t> lengthField;
  };
  AcousticModelFileHeader header_{};
  std::optional<uint32_t> chunkBytesField_;
  std::vector<ChunkEntry> chunks_;
  struct Override {
    size_t offset;
    uint32_t value;
    bool byte;
  };
  std::vector<Override> overrides_;
  size_t trailing_ = 0;
  uint8_t trailingFill_ = 0;
  std::optional<size_t> truncate_;
};

// The model written back; nullopt when a layer's Save fails.
std::optional<std::vector<uint8_t>> WriteMorvFile(const MorvAcousticModel& model);

}  // namespace test_support
