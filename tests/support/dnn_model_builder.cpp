/*
 * Turns described networks into acoustic-model files, edits such files chunk by chunk, and loads
 * and runs them for tests. A DnnTestModel goes through DnnModelView, which lends its vectors to an
 * engine model, and WriteDnnModel, which serialises that. DnnFileBuilder::Parse splits the bytes
 * into header and chunks, the setters change them, and Bytes joins them again. InPlaceDnnModel and
 * LoadDnnModel hand finished bytes to the engine's loaders, and ScoreDnnWindow runs a model.
 * Numbers copied here keep the host's byte order.
 */
#include "tests/support/dnn_model_builder.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/dnn_inference.h"
#include "engine/engine_status.h"
#include "tests/support/tlv_builder.h"

namespace test_support {

namespace {

// Copies the raw memory of the elements, so T must be trivially copyable.
template <typename T>
std::vector<uint8_t> BytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // data() of an empty vector may be null, which memcpy should not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

// Uniform in [lo, hi] from the raw generator (std distributions differ
// between standard libraries; the generator does not).
int32_t Uniform(std::mt19937& rng, int32_t lo, int32_t hi) {
  // Widened to 64 bits because the span reaches 2^32 for the full int32 range. For lo = -3 and hi
  // = 3 it is 7, and the remainder 0..6 moves to -3..3. lo must not exceed hi: hi = lo - 1 would
  // make the span 0 and the modulo undefined.
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1u;
  return static_cast<int32_t>(lo + static_cast<int64_t>(rng() % span));
}

}  // namespace

// All values come from one generator in a fixed order, the scaling pairs first, then each layer's
// weights, biases and corrections, so the same widths and options give the same model. Moving or
// adding a draw changes what is drawn after it.
DnnTestModel MakeRandomDnnModel(const std::vector<uint32_t>& widths,
                                const DnnRandomModelOptions& options) {
  if (widths.size() < 2) throw std::invalid_argument("need the input size and one layer");
  std::mt19937 rng(options.seed);
  DnnTestModel model;
  model.input_size = widths[0];
  for (uint32_t i = 0; i < model.input_size; ++i) {
    model.scaling.push_back(static_cast<int16_t>(
        Uniform(rng, -options.scaling_offset_limit, options.scaling_offset_limit)));
    model.scaling.push_back(static_cast<int16_t>(
        Uniform(rng, options.scaling_scale_low, options.scaling_scale_high)));
  }
  for (size_t i = 1; i < widths.size(); ++i) {
    DnnTestLayer layer;
    // Widths {143, 32, 16, 12} give layers of 32 x 143, 16 x 32 and 12 x 16.
    layer.rows = widths[i];
    layer.cols = widths[i - 1];
    const size_t count = size_t{layer.rows} * layer.cols;
    if (i == 1) {
      layer.weight_fraction_bits = options.layer0_weight_fraction_bits;
      layer.bias_fraction_bits = options.layer0_bias_fraction_bits;
      for (size_t k = 0; k < count; ++k) {
        layer.weights16.push_back(static_cast<int16_t>(
            Uniform(rng, -options.layer0_weight_limit, options.layer0_weight_limit)));
      }
      for (uint32_t r = 0; r < layer.rows; ++r) {
        layer.biases.push_back(Uniform(rng, -options.layer0_bias_limit, options.layer0_bias_limit));
      }
    } else {
      layer.weight_fraction_bits = options.weight_fraction_bits;
      layer.bias_fraction_bits = options.weight_fraction_bits + 8;
      for (size_t k = 0; k < count; ++k) {
        layer.weights8.push_back(
            static_cast<int8_t>(Uniform(rng, -options.weight_limit, options.weight_limit)));
      }
      for (uint32_t r = 0; r < layer.rows; ++r) {
        layer.biases.push_back(Uniform(rng, -options.bias_limit, options.bias_limit));
      }
      for (uint32_t c = 0; c < options.corrections_per_layer; ++c) {
        DnnCorrection correction{};
        // Positions are drawn independently, so one weight may get several corrections. Rows and
        // columns must be at least 1 here, or the upper bound falls below 0.
        correction.row = static_cast<int16_t>(Uniform(rng, 0, static_cast<int32_t>(layer.rows) - 1));
        correction.col = static_cast<int16_t>(Uniform(rng, 0, static_cast<int32_t>(layer.cols) - 1));
        correction.weight =
            Uniform(rng, -options.correction_weight_limit, options.correction_weight_limit);
        layer.corrections.push_back(correction);
      }
    }
    model.layers.push_back(std::move(layer));
  }
  return model;
}

DnnModelView::DnnModelView(const DnnTestModel& source) : model_(new DnnAcousticModel()) {
  DnnAcousticModel& m = *model_;
  m.header.magic = kAcousticModelMagic;
  m.header.model_type = kAcousticModelTypeDnn;
  m.header.scale = source.scale;
  m.header.input_size = source.input_size;
  // Only the header takes the overriding count; m.output_count below stays at the last layer's
  // rows, so a test can make the two disagree.
  m.header.output_count = source.output_count.value_or(
      source.layers.empty() ? 0u : source.layers.back().rows);
  std::memcpy(m.header.reserved, source.reserved, sizeof source.reserved);
  m.input_frames = 1;
  m.scaling_source = kDnnScalingFromI16;
  m.feature_scaling = source.scaling.empty() ? nullptr : source.scaling.data();
  for (size_t i = 0; i < source.layers.size(); ++i) {
    const DnnTestLayer& t = source.layers[i];
    DnnLayer layer{};
    layer.rows = t.rows;
    layer.cols = t.cols;
    layer.weight_bits = i == 0 ? 16u : 8u;
    layer.weight_fraction_bits = t.weight_fraction_bits;
    layer.bias_fraction_bits = t.bias_fraction_bits;
    layer.correction_count = static_cast<uint32_t>(t.corrections.size());
    // The layer's index alone decides which vector is read: weights16 for layer 0, weights8 for
    // the later ones. Values in the other vector are ignored.
    layer.weights = i == 0 ? reinterpret_cast<const uint8_t*>(t.weights16.data())
                           : reinterpret_cast<const uint8_t*>(t.weights8.data());
    layer.biases = t.biases.data();
    layer.corrections = t.corrections.empty() ? nullptr : t.corrections.data();
    layers_.push_back(layer);
  }
  // Taken only after the loop, because push_back may move the elements of layers_ to a new block.
  m.layers = layers_.empty() ? nullptr : layers_.data();
  m.layer_count = static_cast<int16_t>(layers_.size());
  m.output_count = source.layers.empty() ? 0 : static_cast<int32_t>(source.layers.back().rows);
  // Maps each output to itself and stops at kDnnMaxNodes, however wide the last layer is.
  for (int32_t i = 0; i < m.output_count && i < static_cast<int32_t>(kDnnMaxNodes); ++i) {
    m.output_index[i] = i;
  }
}

std::vector<uint8_t> WriteDnnModel(const DnnAcousticModel* model) {
  std::ostringstream stream(std::ios::binary);
  uint32_t size = 0;
  const int32_t status = DnnAcousticModelWrite(model, stream, &size);
  if (status != 0) throw std::runtime_error("DnnAcousticModelWrite failed: " + std::to_string(status));
  const std::string bytes = stream.str();
  // The writer reports its size apart from the stream, so the two are compared before the bytes
  // are used.
  if (bytes.size() != size) throw std::runtime_error("DnnAcousticModelWrite miscounted its bytes");
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> WriteDnnModelFile(const DnnTestModel& model) {
  DnnModelView view(model);
  return WriteDnnModel(view.get());
}

std::vector<float> DnnF32ScalingOf(const std::vector<int16_t>& pairs) {
  std::vector<float> f32;
  // A float holds any int16 exactly, and dividing by a power of two keeps it exact: with 13
  // fraction bits 2048 becomes 0.25.
  for (int16_t v : pairs) f32.push_back(static_cast<float>(v) / float{1u << kDnnScalingFractionBits});
  return f32;
}

// ---- DnnFileBuilder ---------------------------------------------------------

DnnFileBuilder::DnnFileBuilder() {
  header_.magic = kAcousticModelMagic;
  header_.model_type = kAcousticModelTypeDnn;
  header_.scale = 1.0f / 16777216.0f;
}

// Walks the chunks from the end of the header. Each has a 4-byte type, a 4-byte size and its
// payload, so a 20-byte payload puts the next chunk 28 bytes further on. The header's chunk_bytes
// is not consulted, and a tail of fewer than 8 bytes is dropped. size_field stays unset, so Bytes
// writes the real payload sizes.
DnnFileBuilder DnnFileBuilder::Parse(const std::vector<uint8_t>& file) {
  if (file.size() < kAcousticModelHeaderSize) throw std::invalid_argument("no header");
  DnnFileBuilder builder;
  std::memcpy(&builder.header_, file.data(), kAcousticModelHeaderSize);
  size_t offset = kAcousticModelHeaderSize;
  while (offset + 8 <= file.size()) {
    DnnTestChunk chunk;
    uint32_t size = 0;
    std::memcpy(&chunk.type, file.data() + offset, 4);
    std::memcpy(&size, file.data() + offset + 4, 4);
    if (offset + 8 + size > file.size()) throw std::invalid_argument("chunk past the end");
    chunk.payload.assign(file.begin() + static_cast<std::ptrdiff_t>(offset + 8),
                         file.begin() + static_cast<std::ptrdiff_t>(offset + 8 + size));
    builder.chunks_.push_back(std::move(chunk));
    offset += 8 + size;
  }
  return builder;
}

DnnFileBuilder DnnFileBuilder::FromModel(const DnnTestModel& model) {
  return Parse(WriteDnnModelFile(model));
}

size_t DnnFileBuilder::IndexOf(uint32_t type) const {
  for (size_t i = 0; i < chunks_.size(); ++i) {
    if (chunks_[i].type == type) return i;
  }
  return chunks_.size();
}

// The reference points into chunks_, so adding or removing chunks can invalidate it.
DnnTestChunk& DnnFileBuilder::Chunk(uint32_t type) {
  const size_t index = IndexOf(type);
  if (index == chunks_.size()) throw std::invalid_argument("no chunk of that type");
  return chunks_[index];
}

DnnFileBuilder& DnnFileBuilder::SetMagic(uint32_t magic) {
  header_.magic = magic;
  return *this;
}

DnnFileBuilder& DnnFileBuilder::SetModelType(uint32_t type) {
  header_.model_type = type;
  return *this;
}

DnnFileBuilder& DnnFileBuilder::SetScale(float scale) {
  header_.scale = scale;
  return *this;
}

DnnFileBuilder& DnnFileBuilder::SetInputSize(uint32_t size) {
  header_.input_size = size;
  return *this;
}

DnnFileBuilder& DnnFileBuilder::SetOutputCount(uint32_t count) {
  header_.output_count = count;
  return *this;
}

DnnFileBuilder& DnnFileBuilder::SetChunkBytes(uint32_t chunk_bytes) {
  chunk_bytes_ = chunk_bytes;
  return *this;
}

DnnFileBuilder& DnnFileBuilder::AddChunk(uint32_t type, std::vector<uint8_t> payload) {
  return InsertChunk(chunks_.size(), type, std::move(payload));
}

DnnFileBuilder& DnnFileBuilder::InsertChunk(size_t index, uint32_t type,
                                            std::vector<uint8_t> payload) {
  DnnTestChunk chunk;
  chunk.type = type;
  chunk.payload = std::move(payload);
  // An index past the end is clamped, which appends the chunk.
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(std::min(index, chunks_.size())),
                 std::move(chunk));
  return *this;
}

DnnFileBuilder& DnnFileBuilder::RemoveChunks(uint32_t type) {
  chunks_.erase(std::remove_if(chunks_.begin(), chunks_.end(),
                               [type](const DnnTestChunk& c) { return c.type == type; }),
                chunks_.end());
  return *this;
}

DnnFileBuilder& DnnFileBuilder::MoveChunkToFront(uint32_t type) {
  const size_t index = IndexOf(type);
  if (index == chunks_.size()) throw std::invalid_argument("no chunk of that type");
  // Rotating shifts the chunks before it by one place and keeps their order: A B C with C chosen
  // becomes C A B.
  std::rotate(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(index),
              chunks_.begin() + static_cast<std::ptrdiff_t>(index + 1));
  return *this;
}

DnnFileBuilder& DnnFileBuilder::MoveChunkToBack(uint32_t type) {
  const size_t index = IndexOf(type);
  if (index == chunks_.size()) throw std::invalid_argument("no chunk of that type");
  // Copied out first, because erase ends or overwrites the element. Later chunks of the same type
  // stay in the list.
  DnnTestChunk chunk = chunks_[index];
  chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(index));
  chunks_.push_back(std::move(chunk));
  return *this;
}

DnnFileBuilder& DnnFileBuilder::DuplicateChunk(uint32_t type) {
  // The copy includes any overridden size field. push_back accepts an element of its own vector,
  // even when it has to reallocate.
  chunks_.push_back(Chunk(type));
  return *this;
}

DnnFileBuilder& DnnFileBuilder::UseF32Scaling(const std::vector<float>& pairs) {
  // Must be found before the removals. No scaling chunk lies before this index, so it still fits
  // afterwards; if there was none, it is the end of the list and the new chunk is appended.
  size_t index = std::min(IndexOf(kDnnChunkScalingI16), IndexOf(kDnnChunkScalingF32));
  RemoveChunks(kDnnChunkScalingI16);
  RemoveChunks(kDnnChunkScalingF32);
  return InsertChunk(index, kDnnChunkScalingF32, DnnF32ScalingPayload(pairs));
}

// Changes only what the chunk's header says. Bytes still writes the whole payload, so a reader
// that follows a differing field looks for the next chunk in the wrong place.
DnnFileBuilder& DnnFileBuilder::SetChunkSizeField(uint32_t type, uint32_t size) {
  Chunk(type).size_field = size;
  return *this;
}

DnnFileBuilder& DnnFileBuilder::SetLayerField(size_t layer, size_t field, uint32_t value) {
  DnnTestChunk& chunk = Chunk(kDnnChunkLayers);
  const size_t offset = layer * sizeof(DnnLayerDescriptor) + field * 4;
  // The field is checked on its own, because an offset built from 10 or more could still lie
  // inside the payload and hit another layer.
  if (field >= 10 || offset + 4 > chunk.payload.size()) throw std::out_of_range("layer field");
  std::memcpy(chunk.payload.data() + offset, &value, 4);
  return *this;
}

DnnFileBuilder& DnnFileBuilder::Truncate(size_t size) {
  truncate_ = size;
  return *this;
}

// Builds the file anew on each call and leaves the builder unchanged, so edits and calls can
// alternate. Payloads of 20 and 4 bytes give a body of 28 + 12 = 40 bytes.
std::vector<uint8_t> DnnFileBuilder::Bytes() const {
  std::vector<uint8_t> body;
  for (const DnnTestChunk& chunk : chunks_) {
    AppendU32(body, chunk.type);
    AppendU32(body, chunk.size_field.value_or(static_cast<uint32_t>(chunk.payload.size())));
    body.insert(body.end(), chunk.payload.begin(), chunk.payload.end());
  }
  AcousticModelFileHeader header = header_;
  // Replaces whatever was set through header().chunk_bytes; only SetChunkBytes can force another
  // value.
  header.chunk_bytes = chunk_bytes_.value_or(static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> file(kAcousticModelHeaderSize + body.size());
  std::memcpy(file.data(), &header, kAcousticModelHeaderSize);
  if (!body.empty()) std::memcpy(file.data() + kAcousticModelHeaderSize, body.data(), body.size());
  // Cut last, so the header still states the size of the full body. A limit at or beyond the end
  // changes nothing.
  if (truncate_ && *truncate_ < file.size()) file.resize(*truncate_);
  return file;
}

// ---- Loading helpers ----------------------------------------------------------

struct InPlaceBlob {
  explicit InPlaceBlob(const std::vector<uint8_t>& bytes, size_t misalign) : blob(bytes, misalign) {}
  ExactBlob blob;
};

InPlaceDnnModel::InPlaceDnnModel(const std::vector<uint8_t>& file, size_t misalign,
                                 uint32_t pool_size)
    : blob_(new InPlaceBlob(file, misalign)),
      pool_memory_(pool_size),
      model_(new DnnAcousticModel()) {
  MemoryPoolSetUp(&pool_, pool_memory_.data(), pool_size);
  // The pool must be set up before the loader receives it. The status is kept and not thrown, so
  // that tests can examine a refused file.
  status_ = DnnAcousticModelInitFromMemory(model_.get(), blob_->blob.data(), blob_->blob.size(),
                                           &pool_);
}

// Defined here because unique_ptr needs the complete InPlaceBlob to delete it. The release runs
// whatever the status, and before the members that hold the blob and the pool memory are
// destroyed.
InPlaceDnnModel::~InPlaceDnnModel() { DnnAcousticModelRelease(model_.get()); }

const uint8_t* InPlaceDnnModel::blob() const { return blob_->blob.data(); }

OwnedDnnModel LoadDnnModel(const std::vector<uint8_t>& file) {
  MemoryReader reader(file.data(), file.size());
  return OwnedDnnModel(DnnAcousticModelLoad(&reader));
}

std::vector<int32_t> ScoreDnnWindow(DnnAcousticModel* model, const std::vector<int16_t>& window) {
  std::vector<uint8_t> pool_memory(64 * 1024);
  MemoryPool pool{};
  MemoryPoolSetUp(&pool, pool_memory.data(), static_cast<uint32_t>(pool_memory.size()));
  DnnInputBuffer input{};
  if (DnnAcousticModelAllocBuffers(model, &pool, &input) != kEngineSuccess) {
    throw std::runtime_error("DnnAcousticModelAllocBuffers failed");
  }
  // One more than needed: a model whose layers have no rows still gets a buffer.
  std::vector<int32_t> scores(model->widest_output + 1);
  // Passes the window's start twice, then its end and length, which describes a linear window that
  // does not wrap.
  FeatureRingWindow ring{window.data(), window.data(), window.data() + window.size(),
                         static_cast<uint32_t>(window.size())};
  const int32_t status = DnnForwardPass(model, ring, input.rows[0], scores.data());
  if (status != kEngineSuccess) throw std::runtime_error("DnnForwardPass: " + std::to_string(status));
  // The buffer was sized from widest_output, so it is cut to the last layer's rows, 12 for widths
  // {143, 32, 16, 12}. The model must have at least one layer.
  scores.resize(model->layers[model->layer_count - 1].rows);
  return scores;
}

// ---- Payloads -----------------------------------------------------------------

std::vector<uint8_t> DnnLayerTablePayload(const std::vector<DnnLayerDescriptor>& layers) {
  return BytesOf(layers);
}

std::vector<DnnLayerDescriptor> DnnParseLayerTable(const std::vector<uint8_t>& payload) {
  // The division drops an incomplete descriptor at the end, and the copy below takes only the
  // whole ones. Copying also avoids relying on the payload's alignment.
  std::vector<DnnLayerDescriptor> layers(payload.size() / sizeof(DnnLayerDescriptor));
  if (!layers.empty()) {
    std::memcpy(layers.data(), payload.data(), layers.size() * sizeof(DnnLayerDescriptor));
  }
  return layers;
}

std::vector<uint8_t> DnnCorrectionsPayload(const std::vector<DnnCorrection>& corrections) {
  return BytesOf(corrections);
}

std::vector<uint8_t> DnnScalingPayload(const std::vector<int16_t>& pairs) { return BytesOf(pairs); }

std::vector<uint8_t> DnnF32ScalingPayload(const std::vector<float>& pairs) {
  return BytesOf(pairs);
}

}  // namespace test_support
