/*
 * Assembles Morv files from recorded settings, and writes a loaded model back in the same layout.
 * The builder's setters only store values; Bytes composes the file from them in a fixed order:
 * header, chunks, trailing bytes, overrides, then the cut. Sizes are summed at that point, so
 * header setters and chunk calls may be mixed freely. ChunkOffset adds up the same sizes, which
 * lets a test aim an override at a field inside a chunk. WriteMorvFile shares the header and chunk
 * helpers but takes its contents from the model.
 */
#include "tests/support/morv_file_builder.h"

#include <cstring>

#include "common/tlv.h"
#include "nn/layers/subsampling_layer_wrapper.h"
#include "tests/support/tlv_builder.h"

namespace test_support {

namespace {

// Copies the value in the machine's byte order and needs no alignment. The type of the argument
// sets the width written, and the caller must have made room for offset plus that width.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

template <typename T>
void Append(std::vector<uint8_t>& bytes, T value) {
  const size_t at = bytes.size();
  bytes.resize(at + sizeof value);
  Put(bytes, at, value);
}

// The length is written as given and not checked against the payload, which is what lets
// ChunkLengthField state a wrong one.
void AppendChunk(std::vector<uint8_t>& file, uint32_t type, uint32_t length,
                 const std::vector<uint8_t>& payload) {
  Append(file, type);
  Append(file, length);
  file.insert(file.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> HeaderBytes(const AcousticModelFileHeader& header) {
  // Starts zeroed, so bytes past the end of the struct are 0; the struct must not be larger than
  // kAcousticModelHeaderSize.
  std::vector<uint8_t> bytes(kAcousticModelHeaderSize);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

}  // namespace

std::vector<uint8_t> MorvParameterBlock(int32_t historyFrames, int32_t resetPeriod,
                                        int32_t subsamplingFactor) {
  std::vector<uint8_t> block(kMorvParameterBlockSize, 0);
  // The f suffix matters: a double would write eight bytes, and the next Put would replace only
  // the last four.
  Put(block, 0, 0.02f);
  Put(block, 4, int32_t{5});
  Put(block, 8, int32_t{5});
  Put(block, 12, int32_t{23});
  Put(block, kMorvHistoryFramesOffset, historyFrames);
  Put(block, kMorvResetPeriodOffset, resetPeriod);
  Put(block, kMorvSubsamplingFactorOffset, subsamplingFactor);
  Put(block, 28, int32_t{1});
  return block;
}

std::vector<uint8_t> MorvInputBlock(float inputScalingFactor, float second) {
  std::vector<uint8_t> block(kMorvInputBlockSize, 0);
  Put(block, kMorvInputScalingOffset, inputScalingFactor);
  Put(block, 4, second);
  return block;
}

std::vector<uint8_t> MorvNetworkChunk(const LayerRecordList& layers) {
  // Sized up to the first record, so the count lands in existing bytes and the records follow
  // directly.
  std::vector<uint8_t> chunk(kMorvNetworkRecordsOffset, 0);
  Put(chunk, kMorvNetworkLayerCountOffset, layers.layerCount());
  chunk.insert(chunk.end(), layers.Bytes().begin(), layers.Bytes().end());
  return chunk;
}

MorvFileBuilder::MorvFileBuilder(uint32_t inputVectorSize, uint32_t outputVectorSize) {
  header_.magic = kAcousticModelMagic;
  header_.model_type = kAcousticModelTypeMorv;
  header_.input_size = inputVectorSize;
  header_.output_count = outputVectorSize;
}

MorvFileBuilder& MorvFileBuilder::Magic(uint32_t magic) {
  header_.magic = magic;
  return *this;
}

MorvFileBuilder& MorvFileBuilder::ModelType(uint32_t type) {
  header_.model_type = type;
  return *this;
}

// Held as an optional, so that 0 can be forced too and is not taken for unset.
MorvFileBuilder& MorvFileBuilder::ChunkBytesField(uint32_t value) {
  chunkBytesField_ = value;
  return *this;
}

MorvFileBuilder& MorvFileBuilder::HeaderScale(float scale) {
  header_.scale = scale;
  return *this;
}

MorvFileBuilder& MorvFileBuilder::InputVectorSize(uint32_t size) {
  header_.input_size = size;
  return *this;
}

MorvFileBuilder& MorvFileBuilder::OutputVectorSize(uint32_t size) {
  header_.output_count = size;
  return *this;
}

// Like InputBlock and Network, this appends through Chunk: a second call adds a second chunk and
// does not replace the first.
MorvFileBuilder& MorvFileBuilder::Parameters(int32_t historyFrames, int32_t resetPeriod,
                                             int32_t subsamplingFactor) {
  return Chunk(kMorvChunkParameters,
               MorvParameterBlock(historyFrames, resetPeriod, subsamplingFactor));
}

MorvFileBuilder& MorvFileBuilder::InputBlock(float inputScalingFactor, float second) {
  return Chunk(kMorvChunkInput, MorvInputBlock(inputScalingFactor, second));
}

MorvFileBuilder& MorvFileBuilder::Network(const LayerRecordList& layers) {
  return Chunk(kMorvChunkNetwork, MorvNetworkChunk(layers));
}

MorvFileBuilder& MorvFileBuilder::Chunk(uint32_t type, std::vector<uint8_t> payload) {
  chunks_.push_back(ChunkEntry{type, std::move(payload), std::nullopt});
  return *this;
}

// The chunk must have been added already, as at() throws std::out_of_range for an index not yet
// present.
MorvFileBuilder& MorvFileBuilder::ChunkLengthField(size_t index, uint32_t length) {
  chunks_.at(index).lengthField = length;
  return *this;
}

MorvFileBuilder& MorvFileBuilder::Set(size_t offset, uint32_t value) {
  overrides_.push_back(Override{offset, value, false});
  return *this;
}

MorvFileBuilder& MorvFileBuilder::SetByte(size_t offset, uint8_t value) {
  overrides_.push_back(Override{offset, value, true});
  return *this;
}

// A second call replaces the first, whereas Set and SetByte accumulate.
MorvFileBuilder& MorvFileBuilder::TrailingBytes(size_t count, uint8_t fill) {
  trailing_ = count;
  trailingFill_ = fill;
  return *this;
}

MorvFileBuilder& MorvFileBuilder::Truncate(size_t size) {
  truncate_ = size;
  return *this;
}

// Counts real payload sizes and ignores any forced length word. With payloads of 10 and 20 bytes,
// chunk 1 starts at 116 + 8 + 10 = 134 and index 2 gives the end of the chunks, 162; a larger
// index gives 162 as well.
size_t MorvFileBuilder::ChunkOffset(size_t index) const {
  size_t offset = kAcousticModelHeaderSize;
  for (size_t i = 0; i < index && i < chunks_.size(); ++i) {
    offset += kMorvChunkPrefixSize + chunks_[i].payload.size();
  }
  return offset;
}

std::vector<uint8_t> MorvFileBuilder::Bytes() const {
  // Works on a copy, so Bytes can be called again after more settings change.
  AcousticModelFileHeader header = header_;
  // Covers prefixes and payloads only: 162 - 116 = 46 in the example above. Trailing bytes and
  // later overrides do not change it.
  header.chunk_bytes =
      chunkBytesField_
          ? *chunkBytesField_
          : static_cast<uint32_t>(ChunkOffset(chunks_.size()) - kAcousticModelHeaderSize);
  std::vector<uint8_t> file = HeaderBytes(header);
  for (const ChunkEntry& c : chunks_) {
    AppendChunk(file, c.type,
                c.lengthField ? *c.lengthField : static_cast<uint32_t>(c.payload.size()),
                c.payload);
  }
  file.insert(file.end(), trailing_, trailingFill_);
  // Applied in call order, so the later of two overlapping overrides wins. They follow the
  // trailing bytes and can therefore hit those too.
  for (const Override& o : overrides_) {
    const size_t width = o.byte ? 1 : 4;
    // An override past the end grows the file with zeros: a word at 200 makes a 162-byte file 204
    // bytes long.
    if (file.size() < o.offset + width) file.resize(o.offset + width, 0);
    if (o.byte) {
      file[o.offset] = static_cast<uint8_t>(o.value);
    } else {
      Put(file, o.offset, o.value);
    }
  }
  // Cuts only, never extends, and comes last, so overrides beyond the cut are lost.
  if (truncate_ && *truncate_ < file.size()) file.resize(*truncate_);
  return file;
}

std::vector<uint8_t> MorvFileBuilder::RecordBytes() const {
  return TlvRecord::Leaf(kTlvTypeTdnnModel, 0, Bytes()).RecordBytes();
}

// Writes exactly one parameter, one input and one network chunk, whatever else the loaded file
// held. A model with no stack also gives nullopt.
std::optional<std::vector<uint8_t>> WriteMorvFile(const MorvAcousticModel& model) {
  const LayerStack* stack = model.stack();
  if (stack == nullptr) return std::nullopt;
  std::vector<uint8_t> network(kMorvNetworkRecordsOffset, 0);
  if (model.networkChunk() != nullptr) {
    // Keeps the loaded chunk's bytes ahead of the layer count; the count itself is recomputed
    // below. Without a loaded chunk they stay zero.
    std::memcpy(network.data(), model.networkChunk(), kMorvNetworkLayerCountOffset);
  }
  // Counts records and not stack layers: two plain layers and one wrapper give 4.
  int32_t records = 0;
  for (int32_t i = 0; i < stack->layerCount(); ++i) {
    Layer* layer = stack->layer(i);
    const std::optional<std::vector<uint8_t>> saved = SaveLayer(*layer);
    if (!saved) return std::nullopt;
    network.insert(network.end(), saved->begin(), saved->end());
    // A wrapper saves the layer it wraps, then its own record.
    records += layer->typeId == SubsamplingLayerWrapper::kTypeId ? 2 : 1;
  }
  Put(network, kMorvNetworkLayerCountOffset, records);

  // The other header fields are carried over from the model; just the chunk total is computed
  // anew, since the saved network may differ in size.
  AcousticModelFileHeader header = model.header();
  const std::vector<uint8_t> parameters(model.parameterBlock(),
                                        model.parameterBlock() + kMorvParameterBlockSize);
  const std::vector<uint8_t> input(model.inputBlock(), model.inputBlock() + kMorvInputBlockSize);
  header.chunk_bytes = static_cast<uint32_t>(3 * kMorvChunkPrefixSize + parameters.size() +
                                             input.size() + network.size());
  std::vector<uint8_t> file = HeaderBytes(header);
  AppendChunk(file, kMorvChunkParameters, kMorvParameterBlockSize, parameters);
  AppendChunk(file, kMorvChunkInput, kMorvInputBlockSize, input);
  AppendChunk(file, kMorvChunkNetwork, static_cast<uint32_t>(network.size()), network);
  return file;
}

}  // namespace test_support
