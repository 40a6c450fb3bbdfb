// Signal-processing steps shared by the two feature front ends. All integer
// arithmetic; the sums that may leave 32 bits wrap modulo 2^32 through
// unsigned helpers, never through signed overflow.
//
// Each per-frame step has a plain scalar reference (the ...Scalar form) and
// the form the front ends call: SSE2 on x86-64 (always present), and for the
// steps of the frame path (DC removal, the one-pass emphasis and window, the
// power spectrum, the filter sums) AVX2 when the engine's active kernel set
// (DnnActiveDotProductKernels, which tests and benchmarks can force) has it.
// All forms give the same bits for every input; the tests compare them.
#ifndef KWS_ENGINE_FRONTEND_FRONT_END_ROUTINES_H_
#define KWS_ENGINE_FRONTEND_FRONT_END_ROUTINES_H_

#include <kiss_fftr.h>

#include <cstdint>

#include "engine/frontend/front_end_tables.h"

namespace front_end {

constexpr float kPreEmphasisCoefficient = 0.97f;

// The coefficient in Q15, truncated: 31784 for 0.97. Values outside the
// int16 range are clamped (and NaN gives 0) instead of converting out of range.
int16_t PreEmphasisCoefficientQ15(float coefficient);

// rate x 8192 formed in single precision, widened, + 0.5, truncated: 164 for
// 0.02. Out-of-range results saturate to the int32 range and NaN gives 0.
int32_t RateToQ13(float rate);

// out[i] = in[i] - mean saturated to int16, where mean is the sum of the 400
// samples divided by 400, truncated toward zero.
void RemoveDcOffset(const int16_t in[kWindowLength], int16_t out[kWindowLength]);
void RemoveDcOffsetScalar(const int16_t in[kWindowLength], int16_t out[kWindowLength]);

// Half-scale pre-emphasis: out[n] = (in[n] x 32768 - c x in[n - 1]) >> 16,
// with prev standing in for in[-1].
void PreEmphasis(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                 float coefficient);
void PreEmphasisScalar(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                       float coefficient);

// Full-scale pre-emphasis of the filter bank: d = in[n] x 32768 - c x in[n - 1],
// out[n] = low 16 bits of d >> 15, except that d = -65536 gives -1.
void PreEmphasisFullScale(const int16_t in[kWindowLength], int16_t out[kWindowLength], int16_t prev,
                          float coefficient);
void PreEmphasisFullScaleScalar(const int16_t in[kWindowLength], int16_t out[kWindowLength],
                                int16_t prev, float coefficient);

// data[i] = (w[i] x data[i]) >> 14 for i < 400; data[400..511] = 0.
void ApplyAnalysisWindow(const int16_t window[kWindowLength], int16_t data[kFftLength]);
void ApplyAnalysisWindowScalar(const int16_t window[kWindowLength], int16_t data[kFftLength]);

// As ApplyAnalysisWindow, but a product in (-16384, 0) becomes 0 instead of -1.
void ApplyAnalysisWindowTruncating(const int16_t window[kWindowLength], int16_t data[kFftLength]);
void ApplyAnalysisWindowTruncatingScalar(const int16_t window[kWindowLength],
                                         int16_t data[kFftLength]);

// power[k] = (re^2 + im^2) >> 10 for k = 1..255 in unsigned 64 bits (the sum
// reaches 2^63 at full scale); power[0] is left as it is.
void ComputePowerSpectrum(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins]);
void ComputePowerSpectrumScalar(const kiss_fft_cpx spectrum[kFftBins], uint64_t power[kPowerBins]);

// sums[j] = sum of weight x power[starts[j] + k] over the counts[j] bins of
// filter j, j < filter_count, modulo 2^64; the weights are read in sequence
// across all filters and a count below 1 takes none.
void MelFilterSums(uint64_t sums[], uint32_t filter_count, const uint64_t power[],
                   const int32_t counts[], const int32_t starts[], const uint64_t weights[]);
void MelFilterSumsScalar(uint64_t sums[], uint32_t filter_count, const uint64_t power[],
                         const int32_t counts[], const int32_t starts[], const uint64_t weights[]);

// x[i] = in[i] + dither[*index] saturated to int16, the index advancing
// modulo 1039 after every sample; *index must be below 1039.
void ApplyDither(const int16_t in[kWindowLength], int16_t out[kWindowLength], uint64_t* index);
void ApplyDitherScalar(const int16_t in[kWindowLength], int16_t out[kWindowLength],
                       uint64_t* index);

// fft_input[n] = data[n] x 65536 for the 512 transform inputs.
void ScaleToTransformInput(const int16_t data[kFftLength], kiss_fft_scalar fft_input[kFftLength]);

// PreEmphasis, ApplyAnalysisWindow and ScaleToTransformInput in one pass:
// emphasised gets the windowed samples (400..511 zero) and fft_input the
// transform input, the same bits as the three steps in turn.
void EmphasiseAndWindow(const int16_t in[kWindowLength], int16_t prev, float coefficient,
                        const int16_t window[kWindowLength], int16_t emphasised[kFftLength],
                        kiss_fft_scalar fft_input[kFftLength]);
// The same for PreEmphasisFullScale and ApplyAnalysisWindowTruncating.
void EmphasiseAndWindowFullScale(const int16_t in[kWindowLength], int16_t prev, float coefficient,
                                 const int16_t window[kWindowLength],
                                 int16_t emphasised[kFftLength],
                                 kiss_fft_scalar fft_input[kFftLength]);

// Running mean subtraction. On the first frame the mean restarts at the
// values (which then come out as zeros); afterwards
// mean = ((v >> 2) x rate + (mean >> 2) x keep) >> 11 modulo 2^32.
// 0, or -4 for a null pointer.
int32_t CepstralMeanNormalize(int32_t values[], int32_t count, uint32_t* firstFrame, int32_t mean[],
                              int32_t keepQ13, int32_t rateQ13);

}  // namespace front_end

#endif  // KWS_ENGINE_FRONTEND_FRONT_END_ROUTINES_H_
