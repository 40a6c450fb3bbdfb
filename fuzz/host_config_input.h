// The byte form of a detector run for fuzz_host_config, and its writer (for the
// seeds). All integers little-endian.
//
//   u8  flags     bit 0 repair: set each record's length field, the package's
//                 CRC trailer and every phrase's acoustic_model_uid; bit 1 and
//                 bit 2 voice activity of the first and second configuration;
//                 bits 3-4 channels - 1 (3 counts as 3 channels); bit 5 the
//                 update offers the first configuration again
//   u8  frames    low nibble: frames before the update, high: after it
//   u8  log       bits 0-2 SDK log level; bit 3 full log mask; bits 4-7 the
//                 kernel sets of the DNN and the inference engine
//                 (fuzz/kernel_sets.h)
//   configuration (one, or two unless bit 5):
//     u32 package size, u32 algorithm-configuration size, u8 phrases (mod 4),
//     per phrase: u32 size, f32 threshold, i32 start and i32 end compensation,
//     then the package, the algorithm configuration and the phrases' bytes
//     (each size clipped to the bytes left)
//   the rest: 16-bit samples, interleaved, zero-padded to whole frames
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace host_config_input {

constexpr uint8_t kRepair = 1u << 0;
constexpr uint8_t kVadFirst = 1u << 1;
constexpr uint8_t kVadSecond = 1u << 2;
constexpr uint8_t kChannelsShift = 3;
constexpr uint8_t kSameConfigurationAgain = 1u << 5;

struct Phrase {
  std::vector<uint8_t> model;
  float threshold = 0.0f;
  int32_t start_compensation = 0;
  int32_t end_compensation = 0;
};

struct Configuration {
  std::vector<uint8_t> acoustic_model;
  std::vector<uint8_t> algo_config;
  std::vector<Phrase> phrases;
};

class Writer {
 public:
  Writer& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Writer& F32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return U32(bits);
  }
  Writer& Bytes(const std::vector<uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Writer& Config(const Configuration& c) {
    U32(static_cast<uint32_t>(c.acoustic_model.size())).U32(static_cast<uint32_t>(c.algo_config.size()));
    U8(static_cast<uint8_t>(c.phrases.size()));
    for (const Phrase& p : c.phrases) {
      U32(static_cast<uint32_t>(p.model.size())).F32(p.threshold);
      U32(static_cast<uint32_t>(p.start_compensation)).U32(static_cast<uint32_t>(p.end_compensation));
    }
    Bytes(c.acoustic_model).Bytes(c.algo_config);
    for (const Phrase& p : c.phrases) Bytes(p.model);
    return *this;
  }
  Writer& Samples(const std::vector<int16_t>& samples) {
    for (int16_t s : samples) {
      bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s)));
      bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return *this;
  }

  std::vector<uint8_t> bytes;
};

}  // namespace host_config_input
