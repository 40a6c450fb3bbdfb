// Fixed-point forward pass of the built-in acoustic model: the decoder's
// 11-frame feature window (int16, 8 fraction bits) is normalised with the
// model's per-feature scaling into 16-bit inputs (6 fraction bits), passed
// through layer 0 with 16-bit weights, a table-driven sigmoid (levels 0..255,
// 8 fraction bits) and the later layers with 8-bit weights and sparse
// corrections, giving one int32 score with 24 fraction bits per output.
//
// Integer arithmetic only; nothing allocates and nothing logs. The buffers
// come from DnnAcousticModelAllocBuffers (input row) and the decoder (score
// buffer of widest_output values).
#pragma once

#include <cstdint>

#include "engine/dnn_acoustic_model.h"
#include "engine/fixed_point.h"

// A window over the decoder's circular feature ring: element i is
// read[i], or read[i - ring_length] once that passes ring_end.
struct FeatureRingWindow {
  const int16_t* read;
  const int16_t* ring_start;
  const int16_t* ring_end;  // ring_start + ring_length
  uint32_t ring_length;
};

// Element i (0 <= i < ring_length) of a ring window.
inline int16_t FeatureRingAt(const FeatureRingWindow& window, int32_t i) {
  uint64_t index = static_cast<uint64_t>(window.read - window.ring_start) + static_cast<uint64_t>(i);
  if (index >= window.ring_length) index -= window.ring_length;
  return window.ring_start[index];
}

// out[i] for i < count: the window's features (fractionBits fraction bits)
// plus the offset, times the scale, saturated to int16; zeros up to padded.
// *outFractionBits = fractionBits - 2. 0, or -4 for null pointers, count
// beyond the model's input size or the window, padded below count, or
// fraction bits outside 2..13.
int32_t DnnNormalizeInputFeatures(const DnnAcousticModel* model, const FeatureRingWindow& window,
                                  int32_t count, uint32_t fractionBits, int16_t out[],
                                  int32_t padded, uint32_t* outFractionBits);

// Layer 0: out[r] = row r . in, shifted to 24 fraction bits, plus the bias.
void DnnAffineLayerI16(const int16_t in[], uint32_t inFractionBits, int32_t out[],
                       const DnnLayer* layer);

// Layers 1 and later: corrections, then row r . in, then the bias.
void DnnAffineLayerI8(const int16_t in[], int32_t out[], const DnnLayer* layer);

// Sigmoid level 0..255 of a 24-fraction-bit value: the number of
// thresholds at or below x, at most 255.
int16_t DnnSigmoidLevel(int32_t x);

// The sigmoid tables: 256 ascending thresholds with 24 fraction bits, and
// 256 coarse starts {start, 0} indexed by (x + 2^27) >> 20.
struct DnnSigmoidCoarseStart {
  uint16_t start;
  uint16_t zero;
};
const int32_t* DnnSigmoidThresholds();
const DnnSigmoidCoarseStart* DnnSigmoidCoarseStarts();

// The same levels from one table read (the vector forms): bucket b covers
// [b * 2^18, (b + 1) * 2^18). Thresholds 0..254 lie at least 2^18 apart, so a
// bucket holds at most one; its entry is base | (offset << 8), the level at
// the bucket's start and the threshold's offset inside it (2^18 when there
// is none), and level(x) = base + ((x mod 2^18) >= offset). Buckets below
// first and above first + count - 1 take the end entries (levels 0 and 255).
constexpr int32_t kDnnSigmoidBucketShift = 18;
constexpr int32_t kDnnSigmoidBucketMask = (1 << kDnnSigmoidBucketShift) - 1;
struct DnnSigmoidBuckets {
  int32_t first;
  int32_t count;
  const uint32_t* entries;
};
DnnSigmoidBuckets DnnSigmoidBucketTable();

inline uint8_t DnnSigmoidLevelByBucket(const DnnSigmoidBuckets& t, int32_t x) {
  int32_t i = FxShiftRightArith32(x, kDnnSigmoidBucketShift) - t.first;
  i = i < 0 ? 0 : (i >= t.count ? t.count - 1 : i);
  const uint32_t e = t.entries[i];
  return static_cast<uint8_t>((e & 255u) + (static_cast<uint32_t>(x & kDnnSigmoidBucketMask) >= (e >> 8)));
}

// Levels of n values as bytes through the active kernel set; equal to
// DnnSigmoidLevel of each.
void DnnSigmoidLevels(const int32_t* in, uint8_t* out, int32_t n);

// One frame: normalise the window (8 fraction bits) into input_row, layer
// 0, then sigmoid levels and each later layer; scores receives the last
// layer's outputs with 24 fraction bits. input_row holds at least the
// widest column count (rounded up to 4) and scores widest_output values, as
// DnnAcousticModelAllocBuffers sizes them; the hidden layers' activation
// levels replace the input in input_row, one byte each. 0, or -4 for null pointers, a
// model without layers or scaling, or a window shorter than the input size.
int32_t DnnForwardPass(const DnnAcousticModel* model, const FeatureRingWindow& window,
                       int16_t* input_row, int32_t* scores);
