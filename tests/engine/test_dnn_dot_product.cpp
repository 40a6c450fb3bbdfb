/*
 * Compares the dot-product kernels for each instruction set with a scalar reference, and that
 * reference with 64-bit arithmetic written out here. Plain tests first pin the scalar functions to
 * hand-worked values and to ModularReference. Parameterised tests then take scalar results as the
 * expectation for the kernel sets the machine supports, from single dot products through matrix
 * forms to the loops that add biases. Weights sit in exactly sized blocks and outputs carry a
 * guard element, so accesses past the end surface. The final test changes the active kernel set
 * and puts the best one back.
 */
#include "engine/dnn_dot_product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/engine/test_dnn_isas.h"
#include "tests/support/tlv_builder.h"

namespace {


// Supplies the suffix of parameterised test names, where GoogleTest accepts just letters, digits
// and underscores, so a new instruction set needs a name within those characters.
std::string IsaName(DnnDotProductIsa isa) { return DnnDotProductIsaName(isa); }

// Weights of either type at a chosen misalignment, ending exactly at the end
// of their heap block so that AddressSanitizer reports any read past them.
template <typename W>
class PlacedWeights {
 public:
  PlacedWeights(const std::vector<W>& values, size_t misalign)
      : blob_(Bytes(values), misalign) {}
  const W* data() const { return reinterpret_cast<const W*>(blob_.data()); }
  const void* bytes() const { return blob_.data(); }

 private:
  static std::vector<uint8_t> Bytes(const std::vector<W>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(W));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes. The matrix tests reach this case with zero rows or columns.
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
  }
  ExactBlob blob_;
};

// The arithmetic written out independently of the kernels: partial sums
// kept as 64-bit values and reduced modulo 2^32 at the end.
template <typename W>
int32_t ModularReference(const std::vector<int16_t>& a, const std::vector<W>& w, size_t n) {
  // Addition modulo 2^32 gives the same result whether it is reduced at each step or once at the
  // end, so these wide sums must agree with kernels that wrap as they go.
  int64_t partial[4] = {0, 0, 0, 0};
  // Neighbouring elements share a partial and the pattern repeats after eight: k = 0 and 1 go to
  // partial 0, 6 and 7 to partial 3, 8 and 9 to partial 0 again. The grouping matters to the
  // answer, because each partial wraps on its own before the four are added.
  for (size_t k = 0; k < n; ++k) partial[(k % 8) / 2] += int64_t{a[k]} * int64_t{w[k]};
  int64_t total = 0;
  for (int64_t p : partial) {
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(p));
    // Reads the low 32 bits as a signed number: a partial of 2^31 has low = 0x80000000 and
    // contributes 2147483648 - 4294967296 = -2147483648.
    total += low >= 0x80000000u ? int64_t{low} - (int64_t{1} << 32) : int64_t{low};
  }
  // Wrapping belongs to the partials and saturation to their sum. Four signed 32-bit values can
  // reach -2^33, which the 64-bit total holds exactly until it is clamped here.
  if (total > INT32_MAX) return INT32_MAX;
  if (total < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(total);
}

TEST(DnnDotProduct, ReferenceGoldenValuesForWrapAndSaturation) {
  // Eight products of 2^30: each partial holds two and wraps to -2^31;
  // the four partials add up to -2^33, saturated.
  std::vector<int16_t> minimum(16, INT16_MIN);
  EXPECT_EQ(DnnDotProductI16I16Scalar(minimum.data(), minimum.data(), 8), INT32_MIN);
  // Sixteen: each partial holds 2^32, which wraps to 0.
  EXPECT_EQ(DnnDotProductI16I16Scalar(minimum.data(), minimum.data(), 16), 0);
  // Two products of 32767^2 share partial 0 without wrapping.
  std::vector<int16_t> maximum(16, INT16_MAX);
  EXPECT_EQ(DnnDotProductI16I16Scalar(maximum.data(), maximum.data(), 2), 2147352578);
  // Four such products spread over partials 0 and 1: no wrap, but the
  // 64-bit total saturates.
  EXPECT_EQ(DnnDotProductI16I16Scalar(maximum.data(), maximum.data(), 4), INT32_MAX);
  // Elements 8 and 9 land in partial 0 again, which reaches 2^32 and wraps
  // to 0, while partials 1..3 hold -2^31 each: -3 * 2^31, saturated.
  EXPECT_EQ(DnnDotProductI16I16Scalar(minimum.data(), minimum.data(), 10), INT32_MIN);
  EXPECT_EQ(ModularReference(minimum, minimum, 10), INT32_MIN);
  // int8 weights are sign-extended.
  const std::vector<int16_t> a = {1000, -3, 7, 0, 5};
  const std::vector<int8_t> w = {-128, 127, -1, 42, 2};
  // The sum is -128378. Reading the first weight as unsigned 128 would turn its term into +128000.
  EXPECT_EQ(DnnDotProductI8I16Scalar(a.data(), w.data(), 5), -128000 - 381 - 7 + 0 + 10);
  EXPECT_EQ(DnnDotProductI8I16Scalar(a.data(), w.data(), 0), 0);
  // A negative length counts as an empty sum; converted to an unsigned count it would run far past
  // the arrays.
  EXPECT_EQ(DnnDotProductI8I16Scalar(a.data(), w.data(), -3), 0);
}

TEST(DnnDotProduct, ScalarMatchesModularReferenceOnRandomData) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    // Lengths run from 0 to 299 without rounding to the group of eight, and the fixed seed makes a
    // failing trial repeatable.
    const size_t n = rng() % 300;
    std::vector<int16_t> a(n), w16(n);
    std::vector<int8_t> w8(n);
    for (size_t k = 0; k < n; ++k) {
      a[k] = static_cast<int16_t>(rng());
      w16[k] = static_cast<int16_t>(rng());
      w8[k] = static_cast<int8_t>(rng());
    }
    ASSERT_EQ(DnnDotProductI16I16Scalar(a.data(), w16.data(), static_cast<int32_t>(n)),
              ModularReference(a, w16, n));
    ASSERT_EQ(DnnDotProductI8I16Scalar(a.data(), w8.data(), static_cast<int32_t>(n)),
              ModularReference(a, w8, n));
  }
}

// Every supported kernel set against the scalar reference: every length up
// to 100 (all tail shapes of the 8-, 16- and 32-element blocks), the model
// widths, and every weight misalignment.
struct DataKind {
  const char* name;
  // The generators draw from the caller's engine, so the data depends on the seed and on the order
  // of the loops: inserting a kind or a length changes the values that follow it.
  int16_t (*a)(std::mt19937&);
  int16_t (*w16)(std::mt19937&);
  int8_t (*w8)(std::mt19937&);
};

const DataKind kDataKinds[] = {
    {"random", [](std::mt19937& r) { return static_cast<int16_t>(r()); },
     [](std::mt19937& r) { return static_cast<int16_t>(r()); },
     [](std::mt19937& r) { return static_cast<int8_t>(r()); }},
    // Extremes only: partials wrap after a few elements and totals saturate.
    {"extremes", [](std::mt19937& r) { return static_cast<int16_t>(r() & 1 ? INT16_MIN : INT16_MAX); },
     [](std::mt19937& r) { return static_cast<int16_t>(r() & 1 ? INT16_MIN : INT16_MAX); },
     [](std::mt19937& r) { return static_cast<int8_t>(r() & 1 ? INT8_MIN : INT8_MAX); }},
    // Same signs everywhere: the pairwise multiply-add overflow case.
    {"minimum", [](std::mt19937&) { return int16_t{INT16_MIN}; },
     [](std::mt19937&) { return int16_t{INT16_MIN}; },
     [](std::mt19937&) { return int8_t{INT8_MIN}; }},
    {"positive", [](std::mt19937& r) { return static_cast<int16_t>(32000 + r() % 768); },
     [](std::mt19937& r) { return static_cast<int16_t>(32000 + r() % 768); },
     [](std::mt19937& r) { return static_cast<int8_t>(120 + r() % 8); }},
};

// Holds no state. The parameter picks a kernel set, which the tests fetch directly, so they leave
// the active set alone.
class DnnDotProductIsaTest : public ::testing::TestWithParam<DnnDotProductIsa> {};

TEST_P(DnnDotProductIsaTest, MatchesScalarBitForBit) {
  const DnnDotProductKernels& kernels = DnnDotProductKernelsFor(GetParam());
  // An unsupported set is answered with the scalar kernels, as the dispatch test shows for AVX2.
  // Without this check the test could compare the scalar code with itself and pass.
  ASSERT_EQ(kernels.isa, GetParam());
  std::mt19937 rng(11);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  // Long inputs make the partials wrap many times: in the "minimum" kind the products are 2^30, so
  // a partial returns to zero after every four of them.
  for (size_t n : {143u, 256u, 257u, 1000u, 7000u}) lengths.push_back(n);
  for (const DataKind& kind : kDataKinds) {
    for (size_t n : lengths) {
      std::vector<int16_t> a(n), w16(n);
      std::vector<int8_t> w8(n);
      for (size_t k = 0; k < n; ++k) {
        a[k] = kind.a(rng);
        w16[k] = kind.w16(rng);
        w8[k] = kind.w8(rng);
      }
      const int32_t len = static_cast<int32_t>(n);
      const int32_t expected16 = DnnDotProductI16I16Scalar(a.data(), w16.data(), len);
      const int32_t expected8 = DnnDotProductI8I16Scalar(a.data(), w8.data(), len);
      // The scalar result is the expectation for the kernels below, so it is first checked against
      // the independent arithmetic.
      ASSERT_EQ(expected16, ModularReference(a, w16, n));
      // The expected values do not depend on placement. Offsets 1 and 3 put 16-bit weights at odd
      // addresses, which a kernel has to read with unaligned loads.
      for (size_t misalign : {0u, 1u, 3u}) {
        PlacedWeights<int16_t> p16(w16, misalign);
        PlacedWeights<int8_t> p8(w8, misalign);
        ASSERT_EQ(kernels.i16i16(a.data(), p16.data(), len), expected16)
            << kind.name << " n=" << n << " misalign=" << misalign;
        ASSERT_EQ(kernels.i8i16(a.data(), p8.data(), len), expected8)
            << kind.name << " n=" << n << " misalign=" << misalign;
      }
    }
  }
}

TEST_P(DnnDotProductIsaTest, MatrixFormsMatchRowByRowReference) {
  const DnnDotProductKernels& kernels = DnnDotProductKernelsFor(GetParam());
  std::mt19937 rng(5);
  // Row counts around the four-row grouping, column counts around the blocks.
  for (int32_t rows : {0, 1, 3, 4, 5, 9, 50}) {
    for (int32_t cols : {0, 7, 8, 15, 16, 17, 143, 256}) {
      for (bool extremes : {false, true}) {
        const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
        std::vector<int16_t> a(static_cast<size_t>(cols)), w16(count);
        std::vector<int8_t> w8(count);
        for (auto& v : a) v = extremes ? int16_t{INT16_MIN} : static_cast<int16_t>(rng());
        for (auto& v : w16) v = extremes ? int16_t{INT16_MIN} : static_cast<int16_t>(rng());
        for (auto& v : w8) v = extremes ? int8_t{INT8_MIN} : static_cast<int8_t>(rng());
        PlacedWeights<int16_t> p16(w16, 1);
        PlacedWeights<int8_t> p8(w8, 3);

        std::vector<int32_t> expected(static_cast<size_t>(rows));
        // The rows are prefilled too, not just the guard at the end: this form must store its
        // result, so a kernel that added to the old contents, or skipped rows when cols is 0,
        // would differ from the expected values.
        std::vector<int32_t> got(static_cast<size_t>(rows) + 1, 0x5A5A5A5A);
        DnnMatVecI16Scalar(a.data(), p16.bytes(), cols, rows, expected.data());
        kernels.matvec_i16(a.data(), p16.bytes(), cols, rows, got.data());
        for (int32_t r = 0; r < rows; ++r) {
          // Rows are packed without gaps, so row r starts at element r * cols.
          ASSERT_EQ(expected[static_cast<size_t>(r)],
                    DnnDotProductI16I16Scalar(a.data(), w16.data() + static_cast<size_t>(r) * static_cast<size_t>(cols), cols));
          ASSERT_EQ(got[static_cast<size_t>(r)], expected[static_cast<size_t>(r)])
              << "i16 rows=" << rows << " cols=" << cols << " r=" << r;
        }
        EXPECT_EQ(got[static_cast<size_t>(rows)], 0x5A5A5A5A) << "wrote past the rows";

        // Accumulating form: starts from values near the int32 limits so the
        // 32-bit wrapping addition is exercised too.
        std::vector<int32_t> start(static_cast<size_t>(rows) + 1);
        // Setting bits 28 to 30 leaves values from 0x70000000 up to INT32_MAX, or from -2^28 to
        // -1. In the extreme case with 256 columns a row's dot product is 256 * 2^22 = 2^30, and
        // 1879048192 + 1073741824 wraps to -1342177280.
        for (auto& v : start) v = static_cast<int32_t>(rng() | 0x70000000u);
        std::vector<int32_t> expected_acc = start;
        std::vector<int32_t> got_acc = start;
        DnnMatVecI8AccumulateScalar(a.data(), p8.bytes(), cols, rows, expected_acc.data());
        kernels.matvec_i8_accumulate(a.data(), p8.bytes(), cols, rows, got_acc.data());
        for (int32_t r = 0; r < rows; ++r) {
          const size_t i = static_cast<size_t>(r);
          const int32_t dot = DnnDotProductI8I16Scalar(a.data(), w8.data() + i * static_cast<size_t>(cols), cols);
          // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++,
          // while the expected behaviour is a wrap.
          ASSERT_EQ(expected_acc[i],
                    static_cast<int32_t>(static_cast<uint32_t>(start[i]) + static_cast<uint32_t>(dot)));
          ASSERT_EQ(got_acc[i], expected_acc[i]) << "i8 rows=" << rows << " cols=" << cols;
        }
        EXPECT_EQ(got_acc[static_cast<size_t>(rows)], start[static_cast<size_t>(rows)]);

        // The level form over the same weights: levels 0..255 (255 in the
        // extreme case), equal to the int8 form over the levels as int16.
        std::vector<uint8_t> levels(static_cast<size_t>(cols));
        std::vector<int16_t> wide(static_cast<size_t>(cols));
        for (size_t k = 0; k < levels.size(); ++k) {
          levels[k] = extremes ? uint8_t{255} : static_cast<uint8_t>(rng());
          wide[k] = levels[k];
        }
        std::vector<int32_t> expected_levels = start;
        std::vector<int32_t> got_levels = start;
        DnnMatVecI8AccumulateScalar(wide.data(), p8.bytes(), cols, rows, expected_levels.data());
        kernels.matvec_levels_accumulate(levels.data(), p8.bytes(), cols, rows, got_levels.data());
        // Comparing whole vectors includes the guard element past the last row.
        EXPECT_EQ(got_levels, expected_levels) << "levels rows=" << rows << " cols=" << cols;
      }
    }
  }
}

// The level kernels' whole domain: the widest rows the loader accepts, with
// the largest products of either sign, every column count around the
// 64-byte blocks, and weights at odd addresses.
TEST_P(DnnDotProductIsaTest, LevelKernelMatchesReferenceOverItsDomain) {
  const DnnDotProductKernels& kernels = DnnDotProductKernelsFor(GetParam());
  std::mt19937 rng(17);
  std::vector<int32_t> col_counts = {1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 292};
  col_counts.push_back(kDnnMaxLevelCols - 1);
  col_counts.push_back(kDnnMaxLevelCols);
  for (int32_t cols : col_counts) {
    // Kinds 0 and 1 hold the level at 255 against the lowest and the highest weight; kind 2 is
    // random. Two neighbouring products of 255 * -128 add up to -65280, which does not fit 16
    // bits, so a kernel that lost range in a pairwise sum would show here.
    for (int kind = 0; kind < 3; ++kind) {
      // Both counts leave rows over after groups of four: 9 leaves one and 6 leaves two.
      const int32_t rows = cols > 1000 ? 6 : 9;
      const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
      std::vector<uint8_t> levels(static_cast<size_t>(cols));
      std::vector<int16_t> wide(levels.size());
      std::vector<int8_t> w(count);
      for (size_t k = 0; k < levels.size(); ++k) {
        levels[k] = kind == 2 ? static_cast<uint8_t>(rng()) : uint8_t{255};
        wide[k] = levels[k];
      }
      for (size_t k = 0; k < count; ++k) {
        w[k] = kind == 0 ? int8_t{INT8_MIN} : kind == 1 ? int8_t{INT8_MAX} : static_cast<int8_t>(rng());
      }
      PlacedWeights<int8_t> placed(w, 5);
      // A nonzero start shows that the kernels add to the output. It also stays clear of wrapping:
      // 305419896 - 228480000 is still positive at the widest row.
      std::vector<int32_t> expected(static_cast<size_t>(rows), 0x12345678);
      std::vector<int32_t> got = expected;
      DnnMatVecI8AccumulateScalar(wide.data(), placed.bytes(), cols, rows, expected.data());
      DnnMatVecLevelsAccumulateScalar(levels.data(), placed.bytes(), cols, rows, got.data());
      ASSERT_EQ(got, expected) << "scalar level form, cols=" << cols;
      // The scalar call above accumulated into got, so the start value has to be put back before
      // the kernel under test runs.
      std::fill(got.begin(), got.end(), 0x12345678);
      kernels.matvec_levels_accumulate(levels.data(), placed.bytes(), cols, rows, got.data());
      ASSERT_EQ(got, expected) << "cols=" << cols << " kind=" << kind;
    }
  }
  // The worst row is exact: 7000 * 255 * -128 fits an int32.
  std::vector<uint8_t> top(static_cast<size_t>(kDnnMaxLevelCols), 255);
  std::vector<int8_t> low(top.size(), INT8_MIN);
  int32_t out = 0;
  kernels.matvec_levels_accumulate(top.data(), low.data(), kDnnMaxLevelCols, 1, &out);
  EXPECT_EQ(out, kDnnMaxLevelCols * 255 * -128);
}

// The row work after the products: every bias alignment (left, none, right,
// beyond any shift), every layer-0 shift, and values that wrap or saturate.
TEST_P(DnnDotProductIsaTest, FinishLoopsMatchScalarBitForBit) {
  const DnnDotProductKernels& kernels = DnnDotProductKernelsFor(GetParam());
  std::mt19937 rng(23);
  const int32_t corners[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
  for (int32_t rows : {0, 1, 7, 8, 9, 17, 292}) {
    std::vector<int32_t> start(static_cast<size_t>(rows) + 1);
    std::vector<int32_t> biases(static_cast<size_t>(rows));
    for (size_t r = 0; r < biases.size(); ++r) {
      const bool corner = rng() % 3 == 0;
      // Shifting by 0 to 23 bits spreads the magnitudes, so that small values, which survive a
      // left alignment, occur beside those that overflow in it.
      start[r] = corner ? corners[rng() % 7] : static_cast<int32_t>(rng()) >> (rng() % 24);
      biases[r] = rng() % 3 == 0 ? corners[rng() % 7] : static_cast<int32_t>(rng()) >> (rng() % 24);
    }
    start[static_cast<size_t>(rows)] = 0x5A5A5A5A;
    const std::vector<uint8_t> bias_bytes(reinterpret_cast<const uint8_t*>(biases.data()),
                                          reinterpret_cast<const uint8_t*>(biases.data() + biases.size()));
    // An offset of 3 leaves the biases off their natural four-byte alignment, so a kernel may not
    // assume aligned 32-bit loads.
    const ExactBlob placed(bias_bytes, 3);
    // Biases are brought to 24 fraction bits: 23 shifts left by one, 25 right by one. 87 asks for
    // a right shift of 63, the largest a 64-bit shift defines, and 88 for 64, which needs separate
    // handling.
    for (uint32_t bf : {0u, 1u, 14u, 23u, 24u, 25u, 40u, 87u, 88u, 1000u}) {
      for (int32_t shift : {-64, -40, -31, -3, 0, 1, 6, 18, 24}) {
        // The finishing loops work in place, so each combination starts from fresh copies.
        std::vector<int32_t> expected = start;
        std::vector<int32_t> got = start;
        DnnFinishLayer0Scalar(expected.data(), placed.data(), rows, shift, bf);
        kernels.finish_layer0(got.data(), placed.data(), rows, shift, bf);
        ASSERT_EQ(got, expected) << "layer 0 rows=" << rows << " bf=" << bf << " shift=" << shift;
      }
      std::vector<int32_t> expected = start;
      std::vector<int32_t> got = start;
      DnnFinishHiddenScalar(expected.data(), placed.data(), rows, bf);
      kernels.finish_hidden(got.data(), placed.data(), rows, bf);
      ASSERT_EQ(got, expected) << "hidden rows=" << rows << " bf=" << bf;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Supported, DnnDotProductIsaTest, ::testing::ValuesIn(SupportedDnnIsas()),
                         [](const ::testing::TestParamInfo<DnnDotProductIsa>& info) {
                           return IsaName(info.param);
                         });

TEST(DnnDotProductDispatch, SelectsBestAndRefusesUnsupported) {
  const DnnDotProductIsa best = DnnBestDotProductIsa();
  // This holds at the start only if earlier tests in the process left the best set selected; tests
  // that switch sets therefore have to restore it.
  EXPECT_EQ(DnnActiveDotProductKernels().isa, best);
#if defined(__x86_64__)
  // Every x86-64 CPU has SSE2.
  EXPECT_NE(best, DnnDotProductIsa::kScalar);
#endif
  ASSERT_TRUE(DnnUseDotProductIsa(DnnDotProductIsa::kScalar));
  EXPECT_EQ(DnnActiveDotProductKernels().isa, DnnDotProductIsa::kScalar);
  std::vector<int16_t> a(16, INT16_MIN);
  // Goes through the dispatching entry point. Eight products of 2^30 give -2^33 after wrapping,
  // saturated to INT32_MIN.
  EXPECT_EQ(DnnDotProductI16I16(a.data(), a.data(), 8), INT32_MIN);
  if (!DnnDotProductIsaSupported(DnnDotProductIsa::kAvx2)) {
    // A refused request must leave the previous selection in place, here the scalar set, whereas a
    // direct lookup falls back to the scalar kernels.
    EXPECT_FALSE(DnnUseDotProductIsa(DnnDotProductIsa::kAvx2));
    EXPECT_EQ(DnnActiveDotProductKernels().isa, DnnDotProductIsa::kScalar);
    EXPECT_EQ(DnnDotProductKernelsFor(DnnDotProductIsa::kAvx2).isa, DnnDotProductIsa::kScalar);
  }
  // The selection outlives this test, so the best set is put back for whatever runs next.
  ASSERT_TRUE(DnnUseDotProductIsa(best));
  EXPECT_EQ(DnnActiveDotProductKernels().isa, best);
}

}  // namespace
