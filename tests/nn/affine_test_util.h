// Shared by the affine, convolution and weight-format tests: a layer loaded
// from an exact-size heap copy of its record, random rows with the extremes,
// 64-bit fixed-point helpers for the references, refusal checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn/kernel_isa.h"
#include "nn/layer.h"
#include "tests/nn/kernel_test_data.h"
#include "tests/support/layer_record_builder.h"
#include "tests/support/tlv_builder.h"
#include "tests/support/trace_capture.h"

namespace affine_test {

// A layer of the record's type loaded from an exact-size copy that lives as
// long as the layer.
class LoadedLayer {
 public:
  LoadedLayer(const std::vector<uint8_t>& record, size_t misalign = 0, int32_t maxFrames = 4)
      : blob_(record, misalign) {
    int32_t type;
    std::memcpy(&type, record.data(), 4);
    layer_.reset(NewLayerOfType(type));
    if (layer_ != nullptr) loaded_ = layer_->Load(blob_.data(), maxFrames, true);
  }
  bool loaded() const { return loaded_; }
  Layer* operator->() const { return layer_.get(); }
  Layer& layer() const { return *layer_; }

  // One Forward call over the rows; returns each frame's first outputSize
  // values as handed out.
  template <typename Out, typename In>
  std::vector<std::vector<Out>> Run(const std::vector<std::vector<In>>& rows) {
    std::vector<void*> io(rows.size());
    for (size_t f = 0; f < rows.size(); ++f) io[f] = const_cast<In*>(rows[f].data());
    layer_->Forward(io.data(), io.data(), static_cast<int32_t>(rows.size()));
    std::vector<std::vector<Out>> out(rows.size());
    for (size_t f = 0; f < rows.size(); ++f) {
      const Out* y = static_cast<const Out*>(io[f]);
      out[f].assign(y, y + layer_->outputSize);
    }
    return out;
  }

 private:
  ExactBlob blob_;
  std::unique_ptr<Layer> layer_;
  bool loaded_ = false;
};

// Random values with a share of the extremes of their type, and vectors of them.
class Rng : public kerneltest::Rng {
 public:
  using kerneltest::Rng::Rng;
  template <typename T, typename F>
  std::vector<T> Vector(size_t n, F make) {
    std::vector<T> v(n);
    for (T& x : v) x = make();
    return v;
  }
  std::vector<int16_t> I16s(size_t n) {
    return Vector<int16_t>(n, [&] { return I16(); });
  }
  std::vector<int8_t> I8s(size_t n) {
    return Vector<int8_t>(n, [&] { return I8(); });
  }
  std::vector<int32_t> I32s(size_t n) {
    return Vector<int32_t>(n, [&] { return I32(); });
  }
  std::vector<float> F32s(size_t n) {
    return Vector<float>(n, [&] { return F32(); });
  }
};

inline int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline int64_t Sat32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
}

// The requantisation of the kernels' definition, for int16 (bits 15) or int32
// (bits 31) results, in 128 bits.
inline int64_t Requantize(int32_t in, int32_t multiplier, int32_t s, int bits) {
  if (multiplier == 0) return 0;
  __int128 v = multiplier == 1 ? __int128{in} : __int128{in} * multiplier;
  const int b = bits - s;
  const __int128 lo = -(__int128{1} << b);
  const __int128 hi = (__int128{1} << b) - 1;
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  if (s > 0) v = v * (__int128{1} << s);
  if (s < 0) v = v >> -s;
  return static_cast<int64_t>(v);
}
inline int16_t RequantizeToI16(int32_t in, int32_t multiplier, int32_t s) {
  return static_cast<int16_t>(static_cast<uint16_t>(Requantize(in, multiplier, s, 15)));
}
inline int32_t RequantizeToI32(int32_t in, int32_t multiplier, int32_t s) {
  return Wrap32(Requantize(in, multiplier, s, 31));
}

// Every kernel set the CPU has, scalar first.
inline std::vector<KernelSet> SupportedSets() {
  std::vector<KernelSet> sets;
  for (KernelSet s : {KernelSet::kScalar, KernelSet::kSse2, KernelSet::kAvx2}) {
    if (KernelSetSupported(s)) sets.push_back(s);
  }
  return sets;
}

// Restores the best kernel set at the end of its scope.
class ScopedKernelSet {
 public:
  explicit ScopedKernelSet(KernelSet set) { UseKernelSet(set); }
  ~ScopedKernelSet() { UseKernelSet(BestKernelSet()); }
};

// A refused Load: false and exactly one ERR line of component KPD from
// `function` containing `text`.
inline void ExpectRefusedLoad(const std::vector<uint8_t>& record,
                              test_support::TraceCapture& capture, const std::string& function,
                              const std::string& text) {
  capture.TakeTexts();
  LoadedLayer layer(record);
  EXPECT_FALSE(layer.loaded()) << text;
  const std::vector<std::string> lines = capture.TakeTexts();
  ASSERT_EQ(lines.size(), 1u) << text << (lines.empty() ? ": no line" : ": " + lines[0]);
  EXPECT_NE(lines[0].find("[ERR] [KPD ] [" + function + "]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
}

// Save of a loaded layer, as bytes (empty when Save fails).
inline std::vector<uint8_t> Saved(Layer& layer) {
  auto bytes = test_support::SaveLayer(layer);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

}  // namespace affine_test
