/*
 * Runs a feed-forward network in fixed point, from a ring-buffer window of features to the raw
 * scores of its last layer. Features are normalized into an int16 row, layer 0 turns that row into
 * int32 sums with 24 fraction bits, and each later layer first maps the previous sums to sigmoid
 * levels 0..255 and then multiplies those. The heavy loops go through the kernel set active at the
 * time of the call, while validation, corrections and shift choice stay here. Both sigmoid lookup
 * tables are derived from one threshold list at compile time, so a changed threshold reaches both.
 */
#include "engine/dnn_inference.h"

#include <cstring>

#include "engine/dnn_dot_product.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"

namespace {

// T[j] = ln(p / (1 - p)) * 2^24 with p = (j + 0.5) / 256, rounded; rows 0, 1,
// 2, 127, 128, 254 and 255 hold the values stored models were tuned with
// (at most 248 away from the rounded logit). T[255] is never consulted.
constexpr int32_t kThresholds[256] = {
    -104628912, -86131456, -77495184, -71783806, -67500874, -64067336,
    -61197525, -58729313, -56561774, -54627793, -52880471, -51285739,
    -49818069, -48457835, -47189625, -46001114, -44882291, -43824914,
    -42822114, -41868109, -40957983, -40087524, -39253095, -38451530,
    -37680063, -36936256, -36217954, -35523242, -34850407, -34197917,
    -33564389, -32948576, -32349347, -31765673, -31196617, -30641320,
    -30098996, -29568922, -29050431, -28542908, -28045783, -27558529,
    -27080654, -26611702, -26151247, -25698892, -25254264, -24817014,
    -24386817, -23963363, -23546365, -23135549, -22730659, -22331451,
    -21937698, -21549180, -21165693, -20787040, -20413037, -20043507,
    -19678282, -19317202, -18960116, -18606876, -18257345, -17911390,
    -17568884, -17229704, -16893735, -16560865, -16230986, -15903996,
    -15579794, -15258287, -14939382, -14622990, -14309027, -13997410,
    -13688061, -13380901, -13075858, -12772859, -12471835, -12172719,
    -11875446, -11579952, -11286176, -10994059, -10703542, -10414569,
    -10127086, -9841038, -9556375, -9273045, -8990999, -8710189,
    -8430566, -8152086, -7874704, -7598374, -7323054, -7048701,
    -6775273, -6502731, -6231034, -5960142, -5690016, -5420620,
    -5151914, -4883862, -4616428, -4349576, -4083269, -3817474,
    -3552154, -3287277, -3022807, -2758711, -2494956, -2231508,
    -1968335, -1705403, -1442680, -1180134, -917733, -655443,
    -393234, -131072, 131072, 393234, 655443, 917733,
    1180134, 1442680, 1705403, 1968335, 2231508, 2494956,
    2758711, 3022807, 3287277, 3552154, 3817474, 4083269,
    4349576, 4616428, 4883862, 5151914, 5420620, 5690016,
    5960142, 6231034, 6502731, 6775273, 7048701, 7323054,
    7598374, 7874704, 8152086, 8430566, 8710189, 8990999,
    9273045, 9556375, 9841038, 10127086, 10414569, 10703542,
    10994059, 11286176, 11579952, 11875446, 12172719, 12471835,
    12772859, 13075858, 13380901, 13688061, 13997410, 14309027,
    14622990, 14939382, 15258287, 15579794, 15903996, 16230986,
    16560865, 16893735, 17229704, 17568884, 17911390, 18257345,
    18606876, 18960116, 19317202, 19678282, 20043507, 20413037,
    20787040, 21165693, 21549180, 21937698, 22331451, 22730659,
    23135549, 23546365, 23963363, 24386817, 24817014, 25254264,
    25698892, 26151247, 26611702, 27080654, 27558529, 28045783,
    28542908, 29050431, 29568922, 30098996, 30641320, 31196617,
    31765673, 32349347, 32948576, 33564389, 34197917, 34850407,
    35523242, 36217954, 36936256, 37680063, 38451530, 39253095,
    40087524, 40957983, 41868109, 42822114, 43824914, 44882291,
    46001114, 47189625, 48457835, 49818069, 51285739, 52880471,
    54627793, 56561774, 58729313, 61197525, 64067336, 67500874,
    71783806, 77495187, 86131392, 104628672,
};

constexpr int32_t kCoarseStep = 1 << 20;
// Moves -2^27 to index 0, so the 256 steps of 2^20 cover -2^27 up to 2^27 - 1. The thresholds all
// lie inside that range, their largest magnitude being 104628912 against 134217728.
constexpr int32_t kCoarseBias = 1 << 27;
// DnnSigmoidLevel reads four thresholds from the start it finds; a start of 251 makes T[254] the
// last one read.
constexpr uint16_t kMaxCoarseStart = 251;

struct CoarseTable {
  DnnSigmoidCoarseStart entries[256];
};

// C[i] = min(number of T[j] <= i * 2^20 - 2^27, 251): every bucket of
// 2^20 holds at most four thresholds, so the level lies within four steps
// of its bucket's start.
constexpr CoarseTable BuildCoarseTable() {
  // Example: i = 128 has edge 0, and the 128 negative thresholds T[0]..T[127] lie at or below it,
  // so the start is 128.
  CoarseTable table{};
  for (int32_t i = 0; i < 256; ++i) {
    // Computed in 64 bits because i * 2^20 is formed before the bias is taken off.
    const int64_t edge = int64_t{i} * kCoarseStep - kCoarseBias;
    uint16_t count = 0;
    for (int32_t j = 0; j < 256; ++j) {
      // Inclusive, to agree with the x >= T[j] test of the lookup: a threshold exactly on the edge
      // has been passed by every x in the bucket.
      if (kThresholds[j] <= edge) ++count;
    }
    table.entries[i].start = count < kMaxCoarseStart ? count : kMaxCoarseStart;
    table.entries[i].zero = 0;
  }
  return table;
}

constexpr CoarseTable kCoarse = BuildCoarseTable();

// Buckets from the one below T[0]'s to the one above T[254]'s.
constexpr int32_t FloorBucket(int32_t x) {
  // Division truncates toward zero, so it floors only for x >= 0. Negative values are negated,
  // rounded up and negated again, in 64 bits so that the negation cannot overflow. Flooring
  // matches the arithmetic shift with which the AVX2 kernel finds its bucket.
  return x >= 0 ? x / (1 << kDnnSigmoidBucketShift)
                : -((-int64_t{x} + kDnnSigmoidBucketMask) >> kDnnSigmoidBucketShift);
}
constexpr int32_t kFirstBucket = FloorBucket(kThresholds[0]) - 1;
// The last index, kBucketCount - 1, is the bucket just after the one holding T[254]; lookups clamp
// to it.
constexpr int32_t kBucketCount = FloorBucket(kThresholds[254]) + 2 - kFirstBucket;

struct BucketTable {
  uint32_t entries[kBucketCount];
};

// Packs each bucket as a base level in the low 8 bits and the offset of its threshold above them.
// Example: base 10 and offset 500 give 10 | (500 << 8) = 128010, read back as level 10 while the
// low bits of x are below 500 and as level 11 from 500 on.
constexpr BucketTable BuildBucketTable() {
  BucketTable table{};
  for (int32_t b = 0; b < kBucketCount; ++b) {
    const int64_t start = int64_t{b + kFirstBucket} * (1 << kDnnSigmoidBucketShift);
    uint32_t base = 0;
    // Stands for a bucket without a threshold: the low bits of x stay below the bucket width, so
    // the comparison never succeeds and the level remains base.
    uint32_t offset = 1u << kDnnSigmoidBucketShift;
    // The table is built in a constant expression, so reaching the throw below stops compilation
    // instead of throwing at run time.
    int inside = 0;
    for (int32_t j = 0; j < 255; ++j) {
      // A threshold exactly at start is not counted here; it becomes offset 0, which every x in
      // the bucket passes. Counting it in both places would raise the level twice.
      if (kThresholds[j] < start) ++base;
      if (kThresholds[j] >= start && kThresholds[j] < start + (1 << kDnnSigmoidBucketShift)) {
        offset = static_cast<uint32_t>(kThresholds[j] - start);
        ++inside;
      }
    }
    // Two thresholds in one bucket cannot be told apart by one comparison.
    if (inside > 1) throw "sigmoid thresholds closer than one bucket";
    table.entries[b] = base | (offset << 8);
  }
  return table;
}

constexpr BucketTable kBuckets = BuildBucketTable();
// Inputs outside the table are clamped to an end bucket but keep their own low bits. These buckets
// contain no threshold, so those bits cannot change the level.
static_assert((kBuckets.entries[0] & 255u) == 0 && (kBuckets.entries[kBucketCount - 1] & 255u) == 255,
              "the end buckets hold levels 0 and 255");

// Copies the record out bytewise, so base needs no particular alignment. The index is not checked;
// the caller keeps it below the layer's correction count.
DnnCorrection LoadCorrection(const void* base, uint64_t index) {
  DnnCorrection c;
  std::memcpy(&c, static_cast<const uint8_t*>(base) + index * sizeof c, sizeof c);
  return c;
}

}  // namespace

const int32_t* DnnSigmoidThresholds() { return kThresholds; }

const DnnSigmoidCoarseStart* DnnSigmoidCoarseStarts() { return kCoarse.entries; }

DnnSigmoidBuckets DnnSigmoidBucketTable() { return {kFirstBucket, kBucketCount, kBuckets.entries}; }

// Batch form of the lookup, run by the active kernel set; out receives one byte per input.
void DnnSigmoidLevels(const int32_t* in, uint8_t* out, int32_t n) {
  DnnActiveDotProductKernels().sigmoid_levels(in, out, n);
}

// Returns the number of thresholds T[0]..T[254] at or below x. Example: x = 131072 gives i = 128
// and start 128; it reaches T[128] = 131072 but not T[129] = 393234, so the level is 129.
int16_t DnnSigmoidLevel(int32_t x) {
  // The sum is 64-bit because adding the bias to an x near INT32_MAX would overflow int32. Clamped
  // indexes still give the right level: below the range no threshold is passed, above it all four
  // steps from 251 are taken, giving 255.
  int64_t i = FxShiftRightArith64(int64_t{x} + kCoarseBias, 20);
  if (i < 0) i = 0;
  if (i > 255) i = 255;
  const uint16_t s = kCoarse.entries[i].start;
  // The first j in s..s+3 with x < T[j], else s + 4: with T ascending, the
  // number of those four thresholds at or below x (without branches).
  const int32_t* t = kThresholds + s;
  return static_cast<int16_t>(s + (x >= t[0]) + (x >= t[1]) + (x >= t[2]) + (x >= t[3]));
}

// Writes count normalized features and zeros up to padded. The result carries two fraction bits
// fewer than the input, hence the lower limit of 2; the upper limit keeps the unsigned
// offset_shift from wrapping. On failure neither out nor outFractionBits is written.
int32_t DnnNormalizeInputFeatures(const DnnAcousticModel* model, const FeatureRingWindow& window,
                                  int32_t count, uint32_t fractionBits, int16_t out[],
                                  int32_t padded, uint32_t* outFractionBits) {
  if (model == nullptr || out == nullptr || outFractionBits == nullptr) {
    return kEngineInvalidParameter;
  }
  if (count < 0 || padded < count || fractionBits < 2 || fractionBits > kDnnScalingFractionBits ||
      static_cast<uint32_t>(count) > model->header.input_size ||
      static_cast<uint32_t>(count) > window.ring_length) {
    return kEngineInvalidParameter;
  }
  // An empty request needs neither scaling data nor a window; it only zeroes the padding.
  if (count > 0 && (model->feature_scaling == nullptr || window.read == nullptr ||
                    window.ring_start == nullptr)) {
    return kEngineInvalidParameter;
  }
  const uint32_t offset_shift = kDnnScalingFractionBits - fractionBits;
  // The window as at most two straight runs of the ring.
  const uint64_t head = static_cast<uint64_t>(window.read - window.ring_start);
  // A read position before ring_start wraps to a huge unsigned value and also lands here, where
  // elements are fetched one at a time through FeatureRingAt.
  if (head >= window.ring_length) {
    for (int32_t i = 0; i < count; ++i) {
      out[i] = DnnNormalizeFeature(FeatureRingAt(window, i), model->feature_scaling, i, offset_shift);
    }
  } else {
    const uint64_t to_end = window.ring_length - head;
    // Example: a ring of 100 read from position 90 with count 30 gives first = 10, so features
    // 0..9 come from the ring's end and 10..29 from its start. Without a wrap, first equals count
    // and the second run is empty.
    const int32_t first = to_end < static_cast<uint64_t>(count) ? static_cast<int32_t>(to_end) : count;
    const DnnNormalizeRunFn run = DnnActiveDotProductKernels().normalize_run;
    run(window.read, model->feature_scaling, 0, first, offset_shift, out);
    run(window.ring_start, model->feature_scaling, first, count, offset_shift, out);
  }
  for (int32_t i = count; i < padded; ++i) out[i] = 0;
  *outFractionBits = fractionBits - 2;
  return kEngineSuccess;
}

// Overwrites out with the row sums, then aligns them to 24 fraction bits and adds the biases in
// place.
void DnnAffineLayerI16(const int16_t in[], uint32_t inFractionBits, int32_t out[],
                       const DnnLayer* layer) {
  // One reference serves both calls, so a switch of the active set in between cannot mix kernels
  // of two sets.
  const DnnDotProductKernels& kernels = DnnActiveDotProductKernels();
  const int32_t rows = static_cast<int32_t>(layer->rows);
  kernels.matvec_i16(in, layer->weights, static_cast<int32_t>(layer->cols), rows, out);
  // Refused at load for layer 0 when negative (more than 18 weight fraction
  // bits); the right shift keeps other callers exact.
  const int64_t s = 24 - int64_t{layer->weight_fraction_bits} - int64_t{inFractionBits};
  // Clamped before narrowing to int32. Nothing is lost, since a right shift of 32 or more already
  // leaves only the sign. Example: 12 weight and 6 input fraction bits give s = 6, a left shift by
  // 6.
  const int32_t shift = static_cast<int32_t>(s < -64 ? -64 : s);
  kernels.finish_layer0(out, layer->biases, rows, shift, layer->bias_fraction_bits);
}

namespace {

// Zeroes the rows and adds the corrections (64-bit products, saturated), in
// their stored order.
template <typename In>
void StartRowsWithCorrections(const In* in, int32_t out[], const DnnLayer* layer) {
  // The accumulating kernels add to what out holds, so it must start at zero. This happens before
  // in is read, so the two buffers must not overlap.
  std::memset(out, 0, static_cast<size_t>(layer->rows) * sizeof(int32_t));
  for (uint32_t k = 0; k < layer->correction_count; ++k) {
    const DnnCorrection c = LoadCorrection(layer->corrections, k);
    const int64_t product = int64_t{c.weight} * 128 * int64_t{in[c.col]};
    // Saturating after each addition makes the result depend on the order of the corrections, so
    // they cannot be regrouped. Several may hit one row. Example: weight 3 on activation 200 adds
    // 3 * 128 * 200 = 76800.
    out[c.row] = FxSaturateToInt32(int64_t{out[c.row]} + product);
  }
}

// A later layer over activation levels (bytes), as DnnAffineLayerI8 computes
// it over the same levels held as int16.
void AffineLayerOverLevels(const DnnDotProductKernels& kernels, const uint8_t* levels,
                           int32_t out[], const DnnLayer* layer) {
  StartRowsWithCorrections(levels, out, layer);
  const int32_t rows = static_cast<int32_t>(layer->rows);
  // Must follow the corrections: they saturate, whereas this step adds its row sums with
  // wraparound, so swapping the two could change results.
  kernels.matvec_levels_accumulate(levels, layer->weights, static_cast<int32_t>(layer->cols), rows,
                                   out);
  kernels.finish_hidden(out, layer->biases, rows, layer->bias_fraction_bits);
}

}  // namespace

void DnnAffineLayerI8(const int16_t in[], int32_t out[], const DnnLayer* layer) {
  const DnnDotProductKernels& kernels = DnnActiveDotProductKernels();
  StartRowsWithCorrections(in, out, layer);
  // The sum is taken to carry bf fraction bits, which holds when
  // bf = wf + 8 (activation levels carry 8).
  const int32_t rows = static_cast<int32_t>(layer->rows);
  kernels.matvec_i8_accumulate(in, layer->weights, static_cast<int32_t>(layer->cols), rows, out);
  // Adds the biases and moves the sum from bf to 24 fraction bits, saturating. Example: with bf =
  // 16, a sum plus bias of 1000 becomes 1000 * 2^8 = 256000.
  kernels.finish_hidden(out, layer->biases, rows, layer->bias_fraction_bits);
}

// input_row must hold layer 0's columns as int16 and also the rows of each hidden layer as bytes;
// scores must hold the rows of the largest layer. The last layer's sums are returned without a
// sigmoid.
int32_t DnnForwardPass(const DnnAcousticModel* model, const FeatureRingWindow& window,
                       int16_t* input_row, int32_t* scores) {
  if (model == nullptr || input_row == nullptr || scores == nullptr || model->layers == nullptr ||
      model->layer_count < 1 || model->feature_scaling == nullptr ||
      model->header.input_size > static_cast<uint32_t>(INT32_MAX)) {
    return kEngineInvalidParameter;
  }
  const DnnLayer* layers = model->layers;
  uint32_t fraction_bits = 0;
  // Eight fraction bits go in, so the row comes back with six. This call also rejects a first
  // layer with fewer columns than the model has inputs.
  const int32_t status = DnnNormalizeInputFeatures(
      model, window, static_cast<int32_t>(model->header.input_size), 8, input_row,
      static_cast<int32_t>(layers[0].cols), &fraction_bits);
  if (status != kEngineSuccess) return status;
  DnnAffineLayerI16(input_row, fraction_bits, scores, &layers[0]);
  // The hidden activations replace the input in its row, as bytes: levels
  // are 0..255 and every column count is within kDnnMaxLevelCols (the
  // loader's node limit), the domain of the level kernels.
  static_assert(kDnnMaxNodes <= static_cast<uint32_t>(kDnnMaxLevelCols),
                "the loader's column limit is within the level kernels' domain");
  const DnnDotProductKernels& kernels = DnnActiveDotProductKernels();
  uint8_t* levels = reinterpret_cast<uint8_t*>(input_row);
  for (int32_t i = 1; i < model->layer_count; ++i) {
    // The levels must be taken before the next line runs, because that layer overwrites scores.
    // With a single layer the loop is skipped and layer 0's sums are the result.
    kernels.sigmoid_levels(scores, levels, static_cast<int32_t>(layers[i - 1].rows));
    AffineLayerOverLevels(kernels, levels, scores, &layers[i]);
  }
  return kEngineSuccess;
}
