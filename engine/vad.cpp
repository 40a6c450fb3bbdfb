#include "engine/vad.h"

#include <cstring>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"
#include "engine/memory_pool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// u16 configuration value into the i16 field: values above 32767 come out
// negative, which switches the quiet-condition term off.
int16_t U16ToI16Wrap(uint16_t v) {
  return v <= 0x7FFF ? static_cast<int16_t>(v) : static_cast<int16_t>(static_cast<int32_t>(v) - 65536);
}

// m = 2 floor(E * 26214 / 32768): about the mean square sum s^2 / 160.
int32_t FrameValue(int32_t energy) {
  const int64_t scaled = FxShiftRightArith64(FxMul32x32To64(energy, 26214), 15);
  return FxSaturateToInt32(2 * scaled);
}

void PushShort(VadContext* ctx, int32_t m) {
  ctx->short_ring[ctx->short_write_index] = m;
  // >= rather than ==: a ring length of 0 (refused by VadInit) still wraps.
  if (++ctx->short_write_index >= ctx->short_mean_frames) ctx->short_write_index = 0;
  if (ctx->short_fill < ctx->short_mean_frames) ++ctx->short_fill;
}

// S * 2^(16 - e) from the two halves; hi is left unshifted once e >= 16.
int64_t LongSumScaled(int64_t lo, int64_t hi, int32_t e) {
  const int64_t low_part = FxShiftRightArith64(lo, static_cast<uint32_t>(e));
  const int64_t high_part = 16 - e > 0 ? FxShiftLeftSat(hi, 16 - e) : hi;
  return FxAddSat56(low_part, high_part);
}

// Speech needs one sample whose 16-bit magnitude reaches the minimum; the
// magnitude of -32768 stays -32768, so a frame of only -32768 never passes.
bool HasSampleAtMagnitude(const int16_t* frame, int16_t min_magnitude) {
  for (uint32_t i = 0; i < kVadFrameSamples; ++i) {
    const int32_t s = frame[i];
    const int32_t magnitude = s == INT16_MIN ? INT16_MIN : (s < 0 ? -s : s);
    if (magnitude >= min_magnitude) return true;
  }
  return false;
}

}  // namespace

// Sum over the frame of 8192 s^2 (each sample taken as 64 s, squared and
// doubled), then E = round(sum >> 5 to 32 bits) = round-half-up(sum s^2 / 256).
int32_t VadFrameEnergyScalar(const int16_t frame[kVadFrameSamples]) {
  int64_t acc = 0;
  for (uint32_t i = 0; i < kVadFrameSamples; ++i) {
    const int32_t scaled = int32_t{frame[i]} * 64;
    acc = FxAddSat56(acc, 2 * FxMul32x32To64(scaled, scaled));
  }
  return FxRoundAccToInt32(FxShiftRightArith64(acc, 5));
}

#if defined(__SSE2__)
int32_t VadFrameEnergySse2(const int16_t frame[kVadFrameSamples]) {
  static_assert(kVadFrameSamples % 8 == 0, "whole blocks of eight samples");
  // A pair of squares reaches at most 2^31: read unsigned, widened to 64 bits.
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (uint32_t i = 0; i < kVadFrameSamples; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + i));
    const __m128i pairs = _mm_madd_epi16(x, x);
    sum = _mm_add_epi64(sum, _mm_unpacklo_epi32(pairs, zero));
    sum = _mm_add_epi64(sum, _mm_unpackhi_epi32(pairs, zero));
  }
  int64_t halves[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), sum);
  // 8192 sum s^2 >> 5, as the reference's unsaturated accumulator holds it.
  return FxRoundAccToInt32((halves[0] + halves[1]) * 256);
}
#else
int32_t VadFrameEnergySse2(const int16_t frame[kVadFrameSamples]) {
  return VadFrameEnergyScalar(frame);
}
#endif

// Without SSE2 the vector form is the reference.
int32_t VadFrameEnergy(const int16_t frame[kVadFrameSamples]) { return VadFrameEnergySse2(frame); }

int32_t VadInit(VadContext* vad_context, const VadConfig* vad_config) {
  static const char kFn[] = "VadInit";
  if (vad_context == nullptr || vad_config == nullptr) {
    SDK_LOG(kLogError, kLogVad, kFn, "Incorrect parameters, ctx = %p, vad_config = %p",
            static_cast<void*>(vad_context), static_cast<const void*>(vad_config));
    return kEngineInvalidParameter;
  }
  if (!VerifyMemoryAlignment(vad_context, 4)) {
    SDK_LOG(kLogError, kLogVad, kFn, "VerifyMemoryAlignment returned false!");
    return kEngineAlignment;
  }
  if (vad_config->short_mean_frames > kVadShortRingSize) {
    SDK_LOG(kLogError, kLogVad, kFn, "vad_config->short_mean_frames = %d, maximum value is = %d",
            vad_config->short_mean_frames, kVadShortRingSize);
    return kEngineInvalidParameter;
  }
  // An empty ring would have no wrap point.
  if (vad_config->short_mean_frames == 0) {
    SDK_LOG(kLogError, kLogVad, kFn, "vad_config->short_mean_frames = %d, minimum value is = %d",
            vad_config->short_mean_frames, 1);
    return kEngineInvalidParameter;
  }
  if (vad_config->long_mean_frames > kVadLongRingSize) {
    SDK_LOG(kLogError, kLogVad, kFn, "vad_config->long_mean_frames = %d, maximum value is = %d",
            vad_config->long_mean_frames, kVadLongRingSize);
    return kEngineInvalidParameter;
  }
  if (vad_config->long_mean_frames == 0) {
    SDK_LOG(kLogError, kLogVad, kFn, "vad_config->long_mean_frames = %d, minimum value is = %d",
            vad_config->long_mean_frames, 1);
    return kEngineInvalidParameter;
  }

  std::memset(vad_context, 0, sizeof *vad_context);
  // A threshold of 32768 or more (a ratio of 128) does not fit the 24-bit
  // fraction format; saturating keeps it above every ratio FxDivide yields.
  vad_context->threshold = FxSaturateToInt32(FxInt32ToAcc(vad_config->threshold));
  vad_context->range = U16ToI16Wrap(vad_config->range);
  vad_context->min_sample_magnitude = 0;
  vad_context->short_mean_frames = vad_config->short_mean_frames;
  vad_context->long_mean_frames = vad_config->long_mean_frames;
  vad_context->ramp_frames = vad_config->long_mean_ramp_frames;
  vad_context->speech_update_frames = vad_config->long_mean_speech_update_frames;

  SDK_LOG(kLogDebug, kLogVad, kFn, "AUDIO_FRAME_SAMPLES_COUNT = %d", static_cast<int>(kVadFrameSamples));
  SDK_LOG(kLogDebug, kLogVad, kFn, "VAD initialized with parameters:");
  SDK_LOG(kLogDebug, kLogVad, kFn, "threshold = %d", vad_context->threshold);
  SDK_LOG(kLogDebug, kLogVad, kFn, "short_mean_frames = %u", unsigned{vad_context->short_mean_frames});
  SDK_LOG(kLogDebug, kLogVad, kFn, "long_mean_frames = %u", unsigned{vad_context->long_mean_frames});
  SDK_LOG(kLogDebug, kLogVad, kFn, "long_mean_ramp_frames = %u", unsigned{vad_context->ramp_frames});
  SDK_LOG(kLogDebug, kLogVad, kFn, "long_mean_speech_update_frames = %d", vad_context->speech_update_frames);
  return VadReset(vad_context);
}

int32_t VadReset(VadContext* vad_context) {
  if (vad_context == nullptr) {
    SDK_LOG(kLogError, kLogVad, "VadReset", "VadReset has failed! Context is null!");
    return kEngineInvalidParameter;
  }
  vad_context->short_write_index = 0;
  vad_context->short_fill = 0;
  std::memset(vad_context->short_ring, 0, sizeof vad_context->short_ring);
  vad_context->long_write_index = 0;
  vad_context->long_fill = 0;
  vad_context->speech_update_counter = 0;
  vad_context->long_sum_low = 0;
  vad_context->long_sum_high = 0;
  vad_context->long_sum_mantissa = 0;
  std::memset(vad_context->long_ring, 0, sizeof vad_context->long_ring);
  vad_context->ratio = 0;
  vad_context->long_mean = 0;
  vad_context->long_exponent = kVadMinLongExponent;
  vad_context->reference_level = kVadInitialReferenceLevel;
  return kEngineSuccess;
}

void VadUpdateLongMean(VadContext* vad_context, int32_t m) {
  if (vad_context == nullptr) return;
  VadContext* const ctx = vad_context;

  // The sum is kept exactly as two 32-bit halves (each placed << 16).
  const int32_t old = ctx->long_ring[ctx->long_write_index];
  const auto low16 = [](int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) & 0xFFFFu); };
  int64_t lo = FxInt32ToAcc(ctx->long_sum_low);
  lo = FxAddSat56(lo, -FxInt32ToAcc(low16(old)));
  lo = FxAddSat56(lo, FxInt32ToAcc(low16(m)));
  int64_t hi = FxInt32ToAcc(ctx->long_sum_high);
  hi = FxAddSat56(hi, -FxInt32ToAcc(FxShiftRightArith32(old, 16)));
  hi = FxAddSat56(hi, FxInt32ToAcc(FxShiftRightArith32(m, 16)));

  // Renormalise so that the mantissa's top bit sits at bit 30 (t at bit 46).
  // A saturated t gives FxNormShift -8, the shift for a value that overflowed.
  int32_t e = ctx->long_exponent;
  int64_t t = LongSumScaled(lo, hi, e);
  const int32_t n = FxNormShift(t);
  if (n != 0) {
    e -= n;
    if (e < kVadMinLongExponent) e = kVadMinLongExponent;
    ctx->long_exponent = e;
    t = LongSumScaled(lo, hi, e);
  }
  ctx->long_sum_mantissa = FxRoundAccToInt32(t);
  ctx->long_sum_low = FxRoundAccToInt32(lo);
  ctx->long_sum_high = FxRoundAccToInt32(hi);

  ctx->long_ring[ctx->long_write_index] = m;
  if (++ctx->long_write_index >= ctx->long_mean_frames) ctx->long_write_index = 0;
  if (ctx->long_fill < ctx->long_mean_frames) ++ctx->long_fill;
}

int32_t VadClassify(VadContext* vad_context, const int16_t* frame) {
  static const char kFn[] = "VadClassify";
  if (vad_context == nullptr || frame == nullptr) return kEngineNo;
  VadContext* const ctx = vad_context;

  const int32_t energy = VadFrameEnergy(frame);
  ctx->frame_energy = energy;
  const int32_t m = FrameValue(energy);

  // Ramp: both means fill up, nothing is speech yet.
  if (ctx->long_fill < ctx->ramp_frames) {
    PushShort(ctx, m);
    VadUpdateLongMean(ctx, m);
    SDK_LOG(kLogDebug, kLogVad, kFn, "NON_SPEECH");
    return kEngineNo;
  }

  // Short mean over the frames before this one, 16 fraction bits.
  int64_t short_sum = 0;
  for (uint16_t i = 0; i < ctx->short_fill; ++i) short_sum = FxAddSat56(short_sum, FxInt32ToAcc(ctx->short_ring[i]));
  const int64_t short_mean = FxDivide(short_sum, FxInt32ToAcc(ctx->short_fill), -16);

  // Long mean S / long_fill from L = S / 2^e, 16 fraction bits.
  const int64_t long_mean =
      FxDivide(FxInt32ToAcc(ctx->long_sum_mantissa), FxInt32ToAcc(ctx->long_fill), ctx->long_exponent - 16);
  ctx->long_mean = FxRoundAccToInt32(long_mean);

  PushShort(ctx, m);

  ctx->ratio = FxSaturateToInt32(FxShiftRightArith64(FxDivide(short_mean, long_mean, 8), 16));

  if (ctx->long_mean > ctx->reference_level) {
    ctx->reference_level = FxRoundAccToInt32(FxAddSat56(long_mean, int64_t{1} << 16));
  }

  // Threshold with 24 fraction bits, raised by range times the relative
  // distance of the long mean below the reference. Kept in 64 bits: a large
  // range can push it past the 32-bit range, where no ratio reaches it.
  int64_t threshold = ctx->threshold;
  if (ctx->range > 0) {
    const int64_t reference = FxInt32ToAcc(ctx->reference_level);
    // The numerator can be slightly negative when the long mean lies less
    // than half a unit above the reference; FxDivide then returns its
    // unsigned-field quotient, as the stored arithmetic has always done.
    const int32_t distance = FxRoundAccToInt32(FxDivide(FxAddSat56(reference, -long_mean), reference, 8));
    const int32_t term =
        FxSaturateToInt32(FxShiftRightArith64(FxMul32x32To64(distance, ctx->range), 15));
    const int64_t acc = FxAddSat56(FxInt32ToAcc(ctx->threshold), FxMul32x32To64(term, 1 << 23));
    threshold = FxShiftRightArith64(acc, 16);
  }

  if (ctx->ratio > threshold && HasSampleAtMagnitude(frame, ctx->min_sample_magnitude)) {
    if (++ctx->speech_update_counter == ctx->speech_update_frames) {
      ctx->speech_update_counter = 0;
      VadUpdateLongMean(ctx, m);
    }
    SDK_LOG(kLogDebug, kLogVad, kFn, "SPEECH");
    return kEngineSuccess;
  }

  SDK_LOG(kLogDebug, kLogVad, kFn, "NON_SPEECH");
  VadUpdateLongMean(ctx, m);
  return kEngineNo;
}
