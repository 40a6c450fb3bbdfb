// Random operands with the corners the kernels must get right, and heap
// buffers whose last element ends exactly at the end of their allocation (so
// ASan sees any read past element n).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nn/kernel_isa.h"

namespace kerneltest {

class Rng {
 public:
  explicit Rng(uint32_t seed) : gen_(seed) {}
  int32_t Uniform(int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(gen_);
  }
  // Values of type T, one in four a corner of its range.
  int16_t I16() {
    static const int16_t kCorners[] = {-32768, -32767, 32767, 0, 1, -1};
    return Uniform(0, 3) == 0 ? kCorners[Uniform(0, 5)]
                              : static_cast<int16_t>(Uniform(-32768, 32767));
  }
  int8_t I8() {
    static const int8_t kCorners[] = {-128, 127, -127, 0, 1, -1};
    return Uniform(0, 3) == 0 ? kCorners[Uniform(0, 5)] : static_cast<int8_t>(Uniform(-128, 127));
  }
  int32_t I32() {
    static const int32_t kCorners[] = {INT32_MIN, INT32_MAX, INT32_MIN + 1, 0, 1, -1, 1 << 30};
    switch (Uniform(0, 3)) {
      case 0:
        return kCorners[Uniform(0, 6)];
      case 1:
        return Uniform(-2000000, 2000000);  // where the lookup tables change
      default:
        return static_cast<int32_t>(gen_());
    }
  }
  float F32() { return std::uniform_real_distribution<float>(-4.0f, 4.0f)(gen_); }

 private:
  std::mt19937 gen_;
};

// n elements at a chosen byte misalignment, ending exactly at the end of the
// heap block.
template <typename T>
class EdgeBuffer {
 public:
  EdgeBuffer(size_t n, size_t misalign) : n_(n) {
    bytes_ = n * sizeof(T) + misalign;
    storage_.reset(new unsigned char[bytes_ == 0 ? 1 : bytes_]);
    base_ = storage_.get() + misalign;
  }
  T* data() { return reinterpret_cast<T*>(base_); }
  const T* data() const { return reinterpret_cast<const T*>(base_); }
  size_t size() const { return n_; }
  T Get(size_t i) const {
    T v;
    std::memcpy(&v, base_ + i * sizeof(T), sizeof v);
    return v;
  }
  void Set(size_t i, T v) { std::memcpy(base_ + i * sizeof(T), &v, sizeof v); }
  void Fill(const std::vector<T>& values) {
    if (!values.empty()) std::memcpy(base_, values.data(), values.size() * sizeof(T));
  }
  std::vector<T> Values() const {
    std::vector<T> out(n_);
    if (n_ > 0) std::memcpy(out.data(), base_, n_ * sizeof(T));
    return out;
  }

 private:
  size_t n_;
  size_t bytes_;
  std::unique_ptr<unsigned char[]> storage_;
  unsigned char* base_;
};

template <typename T, typename Gen>
std::vector<T> RandomVector(size_t n, Gen gen) {
  std::vector<T> v(n);
  for (auto& x : v) x = gen();
  return v;
}

// A test run once per kernel set, with that set forced (skipped when the CPU
// lacks it); the best set is restored afterwards.
class ForcedKernelSetTest : public ::testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    if (!KernelSetSupported(GetParam())) GTEST_SKIP() << "CPU lacks " << KernelSetName(GetParam());
    ASSERT_TRUE(UseKernelSet(GetParam()));
  }
  void TearDown() override { UseKernelSet(BestKernelSet()); }
};

inline std::string KernelSetParamName(const ::testing::TestParamInfo<KernelSet>& info) {
  return KernelSetName(info.param);
}

#define KWS_ALL_KERNEL_SETS \
  ::testing::Values(KernelSet::kScalar, KernelSet::kSse2, KernelSet::kAvx2)

}  // namespace kerneltest
