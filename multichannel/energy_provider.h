// Per-channel ring of the latest frame energies and the RMS level of each
// channel over a span of frames, with the span's first 15 frames faded in
// and its last 20 faded out so that a phrase's edges weigh less.
//
// Frame indexes are relative: frame f (counted from creation or the last
// Clear) lies in slot f modulo capacity(). The ring holds the latest
// capacity() frames.
#pragma once

#include <cstdint>
#include <vector>

// GetRms statuses.
constexpr int8_t kRmsOk = 0;
constexpr int8_t kRmsShortSpan = 1;         // values valid, span shorter than both fades
constexpr int8_t kRmsTooEarly = -1;         // end before the fade-out's length
constexpr int8_t kRmsBeginAfterEnd = -2;
constexpr int8_t kRmsBeginOutside = -3;
constexpr int8_t kRmsEndOutside = -4;

class EnergyProvider {
 public:
  // Throws std::invalid_argument when the ring cannot hold both fades.
  explicit EnergyProvider(uint8_t channels);

  // Writes one frame: energies[c] for every channel. False, and nothing
  // written, when the count differs from channels(). Does not allocate.
  bool PushFrame(const std::vector<float>& energies);
  // Forgets every frame: no frame written, every value 0.
  void Clear();

  // RMS per channel over the frames begin..end (inclusive). out always ends
  // with channels() values; zeros on a negative status.
  int8_t GetRms(int32_t begin, int32_t end, std::vector<float>& out) const;

  // Adds the weighted energies of one slot (frame `frame` of the span) to out.
  void AccumulateSlot(uint64_t frame, uint64_t fade_in_last, uint64_t& fade_in_count,
                      uint64_t fade_out_first, uint64_t& fade_out_count, std::vector<float>& out,
                      uint64_t slot) const;

  uint64_t capacity() const { return capacity_; }
  uint8_t channels() const { return channels_; }
  uint64_t frames_written() const { return frames_written_; }
  // The stored energy of a channel's slot.
  float slot_value(uint8_t channel, uint64_t slot) const { return energy_ring_[channel][slot]; }

 private:
  uint64_t capacity_;
  uint8_t channels_;
  std::vector<std::vector<float>> energy_ring_;
  uint64_t frames_written_ = 0;
};
