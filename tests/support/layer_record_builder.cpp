/*
 * Assembles layer records from a header, a data area and a list of late overrides, strings them
 * into runs, and loads or saves them through memory. Header words are written at once, while block
 * offsets and the size field are filled in only when the bytes are produced. Overrides and
 * truncation come after that, so a test can damage a record that was laid out consistently. The
 * saving side collects a layer's output through a memory stream, to be compared with such records.
 */
#include "tests/support/layer_record_builder.h"

#include <cstdlib>
#include <cstring>

namespace test_support {

namespace {

// Unlike PutHeader, this grows the buffer: a word at offset 70 of a 64-byte record makes it 74
// bytes long, with bytes 64 to 69 zero.
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  if (bytes.size() < offset + 4) bytes.resize(offset + 4, 0);
  std::memcpy(bytes.data() + offset, &value, 4);
}

}  // namespace

// The size field at offset 4 stays zero in header_; Bytes computes it.
LayerRecordBuilder::LayerRecordBuilder(int32_t typeId)
    : header_(LayerHeaderSizeForType(typeId), 0) {
  PutHeader(0, static_cast<uint32_t>(typeId));
}

void LayerRecordBuilder::PutHeader(size_t offset, uint32_t value) {
  // The last offset that fits a 64-byte header is 60. For a wider header, call HeaderSize before
  // setting its upper words.
  if (offset + 4 > header_.size()) std::abort();  // a word outside the header is a test bug
  std::memcpy(header_.data() + offset, &value, 4);
}

LayerRecordBuilder& LayerRecordBuilder::Sizes(int32_t outputSize, int32_t inputSize) {
  PutHeader(8, static_cast<uint32_t>(outputSize));
  PutHeader(12, static_cast<uint32_t>(inputSize));
  return *this;
}

LayerRecordBuilder& LayerRecordBuilder::FractionBits(int32_t inputFractionBits,
                                                     int32_t outputFractionBits) {
  PutHeader(16, static_cast<uint32_t>(inputFractionBits));
  PutHeader(20, static_cast<uint32_t>(outputFractionBits));
  return *this;
}

// Growing adds zeros; shrinking drops the words beyond the new end. Block offsets need no
// correction, as they count from the header's end.
LayerRecordBuilder& LayerRecordBuilder::HeaderSize(uint32_t size) {
  header_.resize(size, 0);
  return *this;
}

LayerRecordBuilder& LayerRecordBuilder::Word(size_t offset, int32_t value) {
  PutHeader(offset, static_cast<uint32_t>(value));
  return *this;
}

LayerRecordBuilder& LayerRecordBuilder::Word(size_t offset, uint32_t value) {
  PutHeader(offset, value);
  return *this;
}

LayerRecordBuilder& LayerRecordBuilder::WordF32(size_t offset, float value) {
  uint32_t bits;
  // Stores the float's bit pattern and not a converted number: 1.0f is written as 0x3F800000.
  std::memcpy(&bits, &value, 4);
  PutHeader(offset, bits);
  return *this;
}

LayerRecordBuilder& LayerRecordBuilder::AppendBlock(long offsetField, const void* data,
                                                    size_t bytes) {
  // The offset is the data size before this block is added. Eight int32_t values and then eight
  // int16_t values get offsets 0 and 32, and leave 48 bytes of data. A negative offsetField
  // appends the values without recording an offset.
  if (offsetField >= 0) {
    blockOffsets_.emplace_back(static_cast<size_t>(offsetField),
                               static_cast<uint32_t>(data_.size()));
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  data_.insert(data_.end(), p, p + bytes);
  return *this;
}

// Written to the header straight away, so a Block call on the same field wins, whether it came
// earlier or later.
LayerRecordBuilder& LayerRecordBuilder::AbsentBlock(size_t offsetField) {
  return Word(offsetField, kBlockNotInRecord);
}

// Blocks are not aligned automatically. After 6 bytes of data, Padding(2) makes the next block
// start at 8.
LayerRecordBuilder& LayerRecordBuilder::Padding(size_t bytes) {
  data_.insert(data_.end(), bytes, 0);
  return *this;
}

LayerRecordBuilder& LayerRecordBuilder::Set(size_t offset, uint32_t value) {
  overrides_.push_back({offset, value, false});
  return *this;
}

LayerRecordBuilder& LayerRecordBuilder::SetI32(size_t offset, int32_t value) {
  return Set(offset, static_cast<uint32_t>(value));
}

LayerRecordBuilder& LayerRecordBuilder::SetByte(size_t offset, uint8_t value) {
  overrides_.push_back({offset, value, true});
  return *this;
}

LayerRecordBuilder& LayerRecordBuilder::Truncate(size_t size) {
  truncate_ = size;
  return *this;
}

// Counts neither overrides nor truncation, so a record that was cut short still states its full
// size.
uint32_t LayerRecordBuilder::RecordSize() const {
  return static_cast<uint32_t>(header_.size() + data_.size());
}

// The order matters. Overrides follow the data so that they can reach any byte, and one past the
// end extends the record instead of pushing the data away from the header. Among themselves they
// run in call order, so a later one wins where two overlap.
std::vector<uint8_t> LayerRecordBuilder::Bytes() const {
  std::vector<uint8_t> bytes = header_;
  for (const auto& block : blockOffsets_) PutU32(bytes, block.first, block.second);
  PutU32(bytes, 4, RecordSize());
  bytes.insert(bytes.end(), data_.begin(), data_.end());
  for (const Override& o : overrides_) {
    if (o.byte) {
      if (bytes.size() <= o.offset) bytes.resize(o.offset + 1, 0);
      bytes[o.offset] = static_cast<uint8_t>(o.value);
    } else {
      PutU32(bytes, o.offset, o.value);
    }
  }
  // Truncate can only shorten; a size at or above the current length changes nothing.
  if (truncate_ && *truncate_ < bytes.size()) bytes.resize(*truncate_);
  return bytes;
}

LayerRecordBuilder MakeWrapperRecord(int32_t outputSize, int32_t inputSize, int32_t offset,
                                     int32_t period, uint32_t mask, int32_t inputFractionBits,
                                     int32_t outputFractionBits) {
  LayerRecordBuilder record(666);
  record.Sizes(outputSize, inputSize)
      .FractionBits(inputFractionBits, outputFractionBits)
      .Word(24, offset)
      .Word(28, period)
      .Word(32, mask);
  return record;
}

// The start is noted before the bytes go in, so two 64-byte records start at 0 and 64. The bytes
// are taken as they are, and a damaged record's own size field plays no part.
LayerRecordList& LayerRecordList::Add(const std::vector<uint8_t>& bytes) {
  starts_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

LayerRecordList& LayerRecordList::LayerCount(int32_t count) {
  layerCount_ = count;
  return *this;
}

LayerRecordList& LayerRecordList::Bound(int32_t bound) {
  bound_ = bound;
  return *this;
}

// An explicit 0 is honoured, because the optional is tested for presence.
int32_t LayerRecordList::layerCount() const {
  return layerCount_ ? *layerCount_ : static_cast<int32_t>(starts_.size());
}

int32_t LayerRecordList::bound() const {
  return bound_ ? *bound_ : static_cast<int32_t>(bytes_.size());
}

// Uses the overridden layer count if there is one; the bound is not part of the input. A count of
// 2 starts it with 02 00 00 00.
std::vector<uint8_t> LayerRecordList::FuzzInput() const {
  const uint32_t count = static_cast<uint32_t>(layerCount());
  std::vector<uint8_t> input;
  input.reserve(4 + bytes_.size());
  for (int shift = 0; shift < 32; shift += 8) input.push_back(static_cast<uint8_t>(count >> shift));
  input.insert(input.end(), bytes_.begin(), bytes_.end());
  return input;
}

MemoryRecordWriter::MemoryRecordWriter() {
  // The stream keeps the addresses of these two members and updates them itself, which is why the
  // object must not be copied.
  writer_.file = open_memstream(&growing_, &growingSize_);
}

// The extra byte keeps fixed_ non-empty even at capacity 0, and Bytes relies on that to tell the
// two kinds of stream apart. The stream itself is told only of capacity bytes.
MemoryRecordWriter::MemoryRecordWriter(size_t capacity) : fixed_(capacity + 1, 0) {
  writer_.file = fmemopen(fixed_.data(), capacity, "wb");
  // Unbuffered, so that the write that passes the capacity is the short one.
  if (writer_.file != nullptr) std::setvbuf(writer_.file, nullptr, _IONBF, 0);
}

MemoryRecordWriter::~MemoryRecordWriter() {
  // Closing comes first: it may still write to the buffer and update growing_, so the pointer is
  // only final afterwards. With a fixed buffer growing_ is null, and free ignores that.
  if (writer_.file != nullptr) std::fclose(writer_.file);
  std::free(growing_);
}

std::vector<uint8_t> MemoryRecordWriter::Bytes() {
  if (writer_.file == nullptr) return {};
  // The growing buffer's pointer and size are only current after a flush. Further writes may move
  // that buffer, so a copy is returned.
  std::fflush(writer_.file);
  if (fixed_.empty()) {
    return std::vector<uint8_t>(growing_, growing_ + growingSize_);
  }
  // fixed_ always has its full length, so the stream position tells how much was written.
  const size_t n = static_cast<size_t>(std::ftell(writer_.file));
  return std::vector<uint8_t>(fixed_.data(), fixed_.data() + n);
}

// When Save fails, whatever it had already written is dropped with the writer.
std::optional<std::vector<uint8_t>> SaveLayer(Layer& layer) {
  MemoryRecordWriter memory;
  if (!layer.Save(memory.writer())) return std::nullopt;
  return memory.Bytes();
}

LoadedStack::LoadedStack(const LayerRecordList& list, size_t misalign)
    : LoadedStack(list.Bytes(), list.layerCount(), list.bound(), misalign) {}

// blob_ is declared before stack_, so the copy exists when Create reads it. The destructor body
// destroys the stack before the copy goes away.
LoadedStack::LoadedStack(const std::vector<uint8_t>& records, int32_t layerCount, int32_t bound,
                         size_t misalign)
    : blob_(records, misalign), stack_(LayerStack::Create(blob_.data(), layerCount, bound)) {}

LoadedStack::~LoadedStack() { LayerStack::Destroy(stack_); }

// All layers share one writer, so their records end up back to back as in a LayerRecordList. A
// stack without layers gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> LoadedStack::SaveAll() const {
  if (stack_ == nullptr) return std::nullopt;
  MemoryRecordWriter memory;
  for (int32_t i = 0; i < stack_->layerCount(); ++i) {
    if (!stack_->layer(i)->Save(memory.writer())) return std::nullopt;
  }
  return memory.Bytes();
}

}  // namespace test_support
