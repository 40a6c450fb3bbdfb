// Writes an example for the example host from the project's own builders:
// the tone scenario's host configuration records and a two-channel WAV with
// the tone phrase on channel 1 and noise alone on channel 0, and the same
// audio twice in a row.
//
//   mc_make_example OUT_DIR   # acoustic_model.bin algo_config.bin phrase.bin threshold.txt example.wav
//                             # example_twice.wav
//   mc_make_example --fuzz-seeds DIR   # fuzz_host_config's seeds from the same records
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/host_config_input.h"
#include "tests/support/host_configuration.h"
#include "tests/support/keyphrase_scenario.h"

namespace {

bool WriteBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// 16 kHz 16-bit PCM, channels interleaved.
std::vector<uint8_t> Wav(const std::vector<int16_t>& interleaved, uint16_t channels) {
  const uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
  std::vector<uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  PutLe(out, 36 + data_bytes, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(out, 16, 4);
  PutLe(out, 1, 2);  // PCM
  PutLe(out, channels, 2);
  PutLe(out, 16000, 4);
  PutLe(out, 16000u * channels * 2, 4);
  PutLe(out, channels * 2u, 2);
  PutLe(out, 16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  PutLe(out, data_bytes, 4);
  for (int16_t sample : interleaved) PutLe(out, static_cast<uint16_t>(sample), 2);
  return out;
}

host_config_input::Configuration ScenarioConfiguration(float threshold) {
  const test_support::HostConfiguration& host = test_support::ScenarioHostConfiguration();
  host_config_input::Configuration c{host.acoustic_model, host.algo_config, {}};
  c.phrases.push_back({host.phrases.at(0), threshold, 0, 0});
  return c;
}

// The scenario's configuration offered twice on one channel, and updated with
// another threshold on two, with a few frames of the tone phrase's start in
// the first (the inputs stay within the fuzz run's 4096-byte limit).
int WriteFuzzSeeds(const std::string& dir) {
  namespace in = host_config_input;
  const float threshold = test_support::ScenarioHostConfiguration().thresholds.at(0);
  const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2});
  const auto frames = [&](size_t first, size_t count) {
    return std::vector<int16_t>(phrase.samples.begin() + first * 160, phrase.samples.begin() + (first + count) * 160);
  };
  in::Writer same;
  same.U8(in::kRepair | in::kVadFirst | in::kVadSecond | in::kSameConfigurationAgain).U8(0x33).U8(0);
  same.Config(ScenarioConfiguration(threshold)).Samples(frames(phrase.onsets[0] - 2, 6));
  in::Writer update;
  update.U8(in::kRepair | in::kVadFirst | (1u << in::kChannelsShift)).U8(0x11).U8(3);
  update.Config(ScenarioConfiguration(threshold)).Config(ScenarioConfiguration(threshold * 2));
  return WriteBytes(dir + "/scenario_same", same.bytes.data(), same.bytes.size()) &&
                 WriteBytes(dir + "/scenario_update", update.bytes.data(), update.bytes.size())
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--fuzz-seeds") return WriteFuzzSeeds(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: mc_make_example OUT_DIR | --fuzz-seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const test_support::HostConfiguration& host = test_support::ScenarioHostConfiguration();
  const test_support::ScenarioAudio phrase = test_support::MakeToneSequence({0, 1, 2});
  const test_support::ScenarioAudio noise = test_support::MakeNoiseBursts(3, 0, 2);
  std::vector<int16_t> interleaved;
  interleaved.reserve(phrase.samples.size() * 2);
  for (size_t i = 0; i < phrase.samples.size(); ++i) {
    interleaved.push_back(i < noise.samples.size() ? noise.samples[i] : 0);
    interleaved.push_back(phrase.samples[i]);
  }
  const std::vector<uint8_t> wav = Wav(interleaved, 2);
  std::vector<int16_t> twice = interleaved;
  twice.insert(twice.end(), interleaved.begin(), interleaved.end());
  const std::vector<uint8_t> wav_twice = Wav(twice, 2);
  const std::string threshold = std::to_string(host.thresholds.at(0)) + "\n";
  const bool ok = WriteBytes(dir + "/acoustic_model.bin", host.acoustic_model.data(), host.acoustic_model.size()) &&
                  WriteBytes(dir + "/algo_config.bin", host.algo_config.data(), host.algo_config.size()) &&
                  WriteBytes(dir + "/phrase.bin", host.phrases.at(0).data(), host.phrases.at(0).size()) &&
                  WriteBytes(dir + "/threshold.txt", threshold.data(), threshold.size()) &&
                  WriteBytes(dir + "/example.wav", wav.data(), wav.size()) &&
                  WriteBytes(dir + "/example_twice.wav", wav_twice.data(), wav_twice.size());
  if (!ok) {
    std::fprintf(stderr, "mc_make_example: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
