#include "multichannel/energy_provider.h"

#include <cmath>
#include <stdexcept>

namespace {

// The segmentation's error window in frames: the ring covers at least that.
constexpr uint64_t kSegmentationErrorWindowFrames = 400;

// The span's faded edges in frames.
constexpr uint64_t kFadeInFrames = 15;
constexpr uint64_t kFadeOutFrames = 20;

// 2 to the integer part of log2(window), doubled while still below the window.
uint64_t RingCapacity(uint64_t window) {
  uint64_t capacity = 1;
  while (capacity * 2 <= window) capacity *= 2;
  if (capacity < window) capacity *= 2;
  return capacity;
}

}  // namespace

EnergyProvider::EnergyProvider(uint8_t channels)
    : capacity_(RingCapacity(kSegmentationErrorWindowFrames)), channels_(channels) {
  if (capacity_ < kFadeInFrames + kFadeOutFrames + 1) {
    throw std::invalid_argument("Invalid segmentation error window size!");
  }
  energy_ring_.assign(channels_, std::vector<float>(capacity_, 0.0f));
}

bool EnergyProvider::PushFrame(const std::vector<float>& energies) {
  if (energies.size() != channels_) return false;
  const uint64_t slot = frames_written_ % capacity_;
  for (uint8_t c = 0; c < channels_; ++c) energy_ring_[c][slot] = energies[c];
  ++frames_written_;
  return true;
}

void EnergyProvider::Clear() {
  frames_written_ = 0;
  for (std::vector<float>& ring : energy_ring_) ring.assign(capacity_, 0.0f);
}

int8_t EnergyProvider::GetRms(int32_t begin, int32_t end, std::vector<float>& out) const {
  out.assign(channels_, 0.0f);
  if (begin > end) return kRmsBeginAfterEnd;

  const uint64_t oldest = frames_written_ > capacity_ ? frames_written_ - capacity_ : 0;
  const uint64_t newest = frames_written_ > 0 ? frames_written_ - 1 : 0;
  // Widened as signed, compared unsigned: a negative index lies outside.
  const uint64_t first = static_cast<uint64_t>(static_cast<int64_t>(begin));
  const uint64_t last = static_cast<uint64_t>(static_cast<int64_t>(end));
  if (first < oldest || first > newest) return kRmsBeginOutside;
  if (last < oldest || last > newest) return kRmsEndOutside;

  int8_t status = kRmsOk;
  if (last < kFadeOutFrames) return kRmsTooEarly;
  const uint64_t n = last - first + 1;
  if (n < kFadeInFrames + kFadeOutFrames) status = kRmsShortSpan;

  const uint64_t fade_in_last = first + kFadeInFrames - 1;
  const uint64_t fade_out_first = last + 1 - kFadeOutFrames;
  uint64_t fade_in_count = 0;
  uint64_t fade_out_count = 0;
  // The span lies within the ring, so its slots run from first's slot up,
  // wrapping past the last slot to slot 0 at most once.
  for (uint64_t f = first; f <= last; ++f) {
    AccumulateSlot(f, fade_in_last, fade_in_count, fade_out_first, fade_out_count, out, f % capacity_);
  }

  const float samples = static_cast<float>(n * 160);
  for (float& value : out) value = std::sqrt(value / samples);
  return status;
}

void EnergyProvider::AccumulateSlot(uint64_t frame, uint64_t fade_in_last, uint64_t& fade_in_count,
                                    uint64_t fade_out_first, uint64_t& fade_out_count,
                                    std::vector<float>& out, uint64_t slot) const {
  float weight = 1.0f;
  if (frame <= fade_in_last) {
    weight = static_cast<float>(fade_in_count) / static_cast<float>(kFadeInFrames);
    ++fade_in_count;
  } else if (frame >= fade_out_first) {
    const float quotient = static_cast<float>(fade_out_count) / static_cast<float>(kFadeOutFrames);
    weight = static_cast<float>(1.0 - static_cast<double>(quotient));
    ++fade_out_count;
  }
  for (uint8_t c = 0; c < channels_ && c < out.size(); ++c) out[c] += weight * energy_ring_[c][slot];
}
