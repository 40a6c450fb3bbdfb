// Layer records for tests, built byte by byte from the record layout (never
// through Save), record runs for LayerStack::Create, and a LayerRecordWriter
// over memory that hands back what Save wrote.
//
//   std::vector<uint8_t> record = LayerRecordBuilder(601)
//       .Sizes(8, 8).FractionBits(10, 10)
//       .Block(24, std::vector<int32_t>(8, 1))   // offset vector, at data offset 0
//       .Block(28, std::vector<int16_t>(8, 2))   // scale vector, right after it
//       .Word(32, 3)                             // shift
//       .Bytes();
//   LayerRecordList list;
//   list.Add(record).Add(MakeWrapperRecord(8, 8, 0, 3, 1));
//   LoadedStack stack(list);                     // null get() when refused
//   std::vector<uint8_t> saved = stack.SaveAll();  // what every layer's Save wrote
//
// Per-type makers live beside the layer families' own test support and
// return a LayerRecordBuilder, so a test can still override any field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "nn/layer.h"
#include "tests/support/tlv_builder.h"  // ExactBlob

namespace test_support {

class LayerRecordBuilder {
 public:
  // A zero header of LayerHeaderSizeForType(typeId) bytes with the type id.
  explicit LayerRecordBuilder(int32_t typeId);

  LayerRecordBuilder& Sizes(int32_t outputSize, int32_t inputSize);
  LayerRecordBuilder& FractionBits(int32_t inputFractionBits, int32_t outputFractionBits);
  // 64 or 128; keeps the words set so far that still fit.
  LayerRecordBuilder& HeaderSize(uint32_t size);

  // A 32-bit header word at a byte offset of the header (24 and up).
  LayerRecordBuilder& Word(size_t offset, int32_t value);
  LayerRecordBuilder& Word(size_t offset, uint32_t value);
  LayerRecordBuilder& WordF32(size_t offset, float value);

  // Appends a data block right after the previous ones (the layout Save
  // writes: back to back, the first at 0) and puts its offset, counted from
  // the header end, into the header word at offsetField.
  template <typename T>
  LayerRecordBuilder& Block(size_t offsetField, const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable<T>::value, "blocks hold plain values");
    return AppendBlock(static_cast<long>(offsetField), values.data(), values.size() * sizeof(T));
  }
  // Offset -1 at offsetField: the block is not in the record.
  LayerRecordBuilder& AbsentBlock(size_t offsetField);
  // Appends values (or zero bytes) to the data without naming an offset.
  template <typename T>
  LayerRecordBuilder& Data(const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable<T>::value, "blocks hold plain values");
    return AppendBlock(-1, values.data(), values.size() * sizeof(T));
  }
  LayerRecordBuilder& Padding(size_t bytes);

  // Overrides, applied in order after the layout (size field and block
  // offsets included): 4 bytes or one byte at any record offset. Offsets past
  // the end grow the record with zeros (the size field stays as computed).
  LayerRecordBuilder& Set(size_t offset, uint32_t value);
  LayerRecordBuilder& SetI32(size_t offset, int32_t value);
  LayerRecordBuilder& SetByte(size_t offset, uint8_t value);
  LayerRecordBuilder& SizeField(uint32_t size) { return Set(4, size); }
  // Keeps only the first size bytes (applied last).
  LayerRecordBuilder& Truncate(size_t size);

  // Header plus data, as the size field states it by default.
  uint32_t RecordSize() const;
  uint32_t headerSize() const { return static_cast<uint32_t>(header_.size()); }
  std::vector<uint8_t> Bytes() const;

 private:
  LayerRecordBuilder& AppendBlock(long offsetField, const void* data, size_t bytes);
  void PutHeader(size_t offset, uint32_t value);

  std::vector<uint8_t> header_;
  std::vector<uint8_t> data_;
  std::vector<std::pair<size_t, uint32_t>> blockOffsets_;  // field -> data offset
  struct Override {
    size_t offset;
    uint32_t value;
    bool byte;
  };
  std::vector<Override> overrides_;
  std::optional<size_t> truncate_;
};

// The wrapper's record (type 666): sizes, schedule and fraction bits.
LayerRecordBuilder MakeWrapperRecord(int32_t outputSize, int32_t inputSize, int32_t offset,
                                     int32_t period, uint32_t mask, int32_t inputFractionBits = 0,
                                     int32_t outputFractionBits = 0);

// Records back to back, with the layer count and bound that Create gets
// (by default the number of records and the bytes' length).
class LayerRecordList {
 public:
  LayerRecordList& Add(const LayerRecordBuilder& record) { return Add(record.Bytes()); }
  LayerRecordList& Add(const std::vector<uint8_t>& bytes);
  LayerRecordList& LayerCount(int32_t count);
  LayerRecordList& Bound(int32_t bound);

  int32_t layerCount() const;
  int32_t bound() const;
  size_t recordCount() const { return starts_.size(); }
  // Byte offset where record i starts.
  size_t RecordStart(size_t i) const { return starts_[i]; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // A heap copy of exactly Bytes() (AddressSanitizer sees any read past it).
  ExactBlob Blob(size_t misalign = 0) const { return ExactBlob(bytes_, misalign); }
  // The fuzz target's input: the layer count as 4 little-endian bytes, then
  // the records.
  std::vector<uint8_t> FuzzInput() const;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> starts_;
  std::optional<int32_t> layerCount_;
  std::optional<int32_t> bound_;
};

// A LayerRecordWriter over memory. The default one grows without limit; one
// with a capacity takes that many bytes, and a write that does not fit whole
// comes up short (the stream may keep none of it).
class MemoryRecordWriter {
 public:
  MemoryRecordWriter();
  explicit MemoryRecordWriter(size_t capacity);
  ~MemoryRecordWriter();
  MemoryRecordWriter(const MemoryRecordWriter&) = delete;
  MemoryRecordWriter& operator=(const MemoryRecordWriter&) = delete;

  LayerRecordWriter& writer() { return writer_; }
  // Everything written so far.
  std::vector<uint8_t> Bytes();

 private:
  LayerRecordWriter writer_;
  char* growing_ = nullptr;  // open_memstream's buffer
  size_t growingSize_ = 0;
  std::vector<char> fixed_;  // fmemopen's buffer
};

// What layer.Save writes; nullopt when Save returns false.
std::optional<std::vector<uint8_t>> SaveLayer(Layer& layer);

// LayerStack::Create over an exact-size heap copy of the records, which
// lives as long as the stack; destroys the stack at the end of its scope.
class LoadedStack {
 public:
  explicit LoadedStack(const LayerRecordList& list, size_t misalign = 0);
  LoadedStack(const std::vector<uint8_t>& records, int32_t layerCount, int32_t bound,
              size_t misalign = 0);
  ~LoadedStack();
  LoadedStack(const LoadedStack&) = delete;
  LoadedStack& operator=(const LoadedStack&) = delete;

  LayerStack* get() const { return stack_; }
  LayerStack* operator->() const { return stack_; }
  explicit operator bool() const { return stack_ != nullptr; }

  // Every layer's Save in forward order; nullopt when one fails or there is
  // no stack.
  std::optional<std::vector<uint8_t>> SaveAll() const;

 private:
  ExactBlob blob_;
  LayerStack* stack_;
};

}  // namespace test_support
