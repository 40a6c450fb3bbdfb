// Example host: runs the detector over a WAV file and prints one JSON line
// per event, then a summary. It uses only the public header and the four
// exports, which it resolves from the shared library at run time.
//
//   detect --acoustic-model am.bin --algo-config algo.bin --phrase phrase.bin,0.5 audio.wav
#include <dlfcn.h>
#include <sndfile.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "include/sorbik.h"

#ifndef KWS_DEFAULT_LIBRARY
#define KWS_DEFAULT_LIBRARY "libsorbik.so"
#endif

namespace {

constexpr uint32_t kFrameSamples = 160;
constexpr int kSampleRate = 16000;

using GetInstanceFn = ESorbikStatusCode (*)(const ISorbikConfig*, ISorbikLogger*, unsigned char, ISorbik*&);
using ReleaseInstanceFn = void (*)(ISorbik*);
using VersionFn = const char* (*)();

struct Exports {
  GetInstanceFn get_instance = nullptr;
  ReleaseInstanceFn release_instance = nullptr;
  VersionFn api_version = nullptr;
  VersionFn build_version = nullptr;
};

[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("detect: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::exit(1);
}

const char* kUsage =
    "usage: detect [options] audio.wav\n"
    "  --acoustic-model FILE     acoustic-model package record (required)\n"
    "  --algo-config FILE        algorithm-configuration record (required)\n"
    "  --phrase FILE,THRESHOLD[,START,END]\n"
    "                            phrase model with its threshold and start and end\n"
    "                            compensation in frames (repeatable; at least one)\n"
    "  --vad on|off              voice-activity detection (default on)\n"
    "  --sdk-log-level N         SDK log level (default 0)\n"
    "  --sdk-log-mask N          SDK log component mask (default 0)\n"
    "  --log-level N             host log level on stderr: 0 none, 1 errors, 3 info, 4 detail (default 1)\n"
    "  --frames N                frames per Feed call, 1 to 1000 (default 10)\n"
    "  --library PATH            the detector's shared library (default " KWS_DEFAULT_LIBRARY ")\n"
    "Audio: 16 kHz 16-bit PCM WAV, 1 to 255 interleaved channels.\n";

std::vector<unsigned char> ReadFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot open %s '%s': %s", what, path.c_str(), std::strerror(errno));
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) Fail("%s '%s' is empty", what, path.c_str());
  // Blobs cross the host interface with a 32-bit size.
  if (bytes.size() > UINT32_MAX) Fail("%s '%s' is larger than 4 GiB", what, path.c_str());
  return bytes;
}

long ParseInteger(const std::string& text, const char* what, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    Fail("invalid %s '%s' (expected %ld to %ld)", what, text.c_str(), low, high);
  }
  return value;
}

float ParseFloat(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const float value = std::strtof(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0) Fail("invalid %s '%s'", what, text.c_str());
  return value;
}

using Region = DataBufferTemplate<const unsigned char>;

Region OfBytes(const std::vector<unsigned char>& bytes) {
  return {bytes.data(), static_cast<uint32_t>(bytes.size())};
}

class PhraseConfig : public IZubDetectionConfig {
 public:
  Region GetKeyPhraseModel() const override { return OfBytes(model); }
  float GetThreshold() const override { return threshold; }
  int32_t GetStartCompensation() const override { return start_compensation; }
  int32_t GetEndCompensation() const override { return end_compensation; }

  std::vector<unsigned char> model;
  float threshold = 0.0f;
  int32_t start_compensation = 0;
  int32_t end_compensation = 0;
};

class HostConfig : public ISorbikConfig {
 public:
  Region GetAcousticModel() const override { return OfBytes(acoustic_model); }
  Region GetAlgoConfig() const override { return OfBytes(algo_config); }
  uint16_t GetSdkLogLevel() const override { return log_level; }
  uint16_t GetSdkLogMask() const override { return log_mask; }
  uint8_t GetDetectionConfigsCount() const override { return static_cast<uint8_t>(phrases.size()); }
  uint32_t GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const override {
    if (index >= phrases.size() || out == nullptr) return 1;
    *out = &phrases[index];
    return 0;
  }
  bool IsVadEnabled() const override { return vad; }

  std::vector<unsigned char> acoustic_model;
  std::vector<unsigned char> algo_config;
  std::vector<PhraseConfig> phrases;
  uint16_t log_level = 0;
  uint16_t log_mask = 0;
  bool vad = true;
};

class StderrLogger : public ISorbikLogger {
 public:
  explicit StderrLogger(uint32_t level) : level_(level) {}
  void Log(uint32_t level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

 private:
  uint32_t level_;
};

void StderrLogger::Log(uint32_t level, const char* format, ...) {
  if (level > level_) return;
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "[%u] ", level);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// Collects one event from the detector's sink calls.
class EventPrinter : public IZubDetectionEvent {
 public:
  void SetEventType(uint32_t type) override { type_ = type; }
  void SetChannel(uint8_t channel) override { channel_ = channel; }
  void SetConfigId(uint8_t config_id) override { config_id_ = config_id; }
  void SetScores(const float* values, uint64_t count) override { scores_.assign(values, values + count); }
  void SetSegmentation(uint32_t begin, uint32_t end) override {
    begin_ = begin;
    end_ = end;
  }
  void SetRms(const float* values, uint64_t count) override { rms_.assign(values, values + count); }

  uint32_t type() const { return type_; }
  void Print() const {
    std::printf("{\"event\":\"%s\",\"type\":%u,\"channel\":%u,\"config_id\":%u,\"scores\":",
                type_ == 0 ? "start" : type_ == 2 ? "end" : "other", type_, channel_, config_id_);
    PrintArray(scores_);
    std::printf(",\"rms\":");
    PrintArray(rms_);
    std::printf(",\"begin_frame\":%u,\"end_frame\":%u}\n", begin_, end_);
  }

 private:
  static void PrintArray(const std::vector<float>& values) {
    std::putchar('[');
    for (size_t i = 0; i < values.size(); ++i) std::printf("%s%.6g", i ? "," : "", static_cast<double>(values[i]));
    std::putchar(']');
  }

  uint32_t type_ = 0;
  unsigned channel_ = 0;
  unsigned config_id_ = 0;
  std::vector<float> scores_;
  std::vector<float> rms_;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

struct Options {
  std::string library = KWS_DEFAULT_LIBRARY;
  std::string acoustic_model;
  std::string algo_config;
  std::vector<std::string> phrases;
  bool vad = true;
  uint16_t sdk_log_level = 0;
  uint16_t sdk_log_mask = 0;
  uint32_t log_level = 1;
  uint32_t frames_per_feed = 10;
  std::string audio;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg.rfind("--", 0) != 0) {
      if (!options.audio.empty()) Fail("more than one audio file given\n%s", kUsage);
      options.audio = arg;
      continue;
    }
    if (i + 1 >= argc) Fail("option %s needs a value\n%s", arg.c_str(), kUsage);
    const std::string value = argv[++i];
    if (arg == "--library") {
      options.library = value;
    } else if (arg == "--acoustic-model") {
      options.acoustic_model = value;
    } else if (arg == "--algo-config") {
      options.algo_config = value;
    } else if (arg == "--phrase") {
      options.phrases.push_back(value);
    } else if (arg == "--vad") {
      if (value != "on" && value != "off") Fail("invalid --vad '%s' (expected on or off)", value.c_str());
      options.vad = value == "on";
    } else if (arg == "--sdk-log-level") {
      options.sdk_log_level = static_cast<uint16_t>(ParseInteger(value, "--sdk-log-level", 0, 0xFFFF));
    } else if (arg == "--sdk-log-mask") {
      options.sdk_log_mask = static_cast<uint16_t>(ParseInteger(value, "--sdk-log-mask", 0, 0xFFFF));
    } else if (arg == "--log-level") {
      options.log_level = static_cast<uint32_t>(ParseInteger(value, "--log-level", 0, 4));
    } else if (arg == "--frames") {
      options.frames_per_feed = static_cast<uint32_t>(ParseInteger(value, "--frames", 1, 1000));
    } else {
      Fail("unknown option %s\n%s", arg.c_str(), kUsage);
    }
  }
  if (options.audio.empty()) Fail("no audio file given\n%s", kUsage);
  if (options.acoustic_model.empty()) Fail("--acoustic-model is required\n%s", kUsage);
  if (options.algo_config.empty()) Fail("--algo-config is required\n%s", kUsage);
  if (options.phrases.empty()) Fail("at least one --phrase is required\n%s", kUsage);
  if (options.phrases.size() > 255) Fail("at most 255 phrases");
  return options;
}

// FILE,THRESHOLD[,START,END]
PhraseConfig ParsePhrase(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    fields.push_back(text.substr(start, comma - start));
  }
  fields.push_back(text.substr(start));
  if (fields.size() != 2 && fields.size() != 4) {
    Fail("invalid --phrase '%s' (expected FILE,THRESHOLD or FILE,THRESHOLD,START,END)", text.c_str());
  }
  PhraseConfig phrase;
  phrase.model = ReadFile(fields[0], "phrase model");
  phrase.threshold = ParseFloat(fields[1], "phrase threshold");
  if (fields.size() == 4) {
    phrase.start_compensation = static_cast<int32_t>(ParseInteger(fields[2], "start compensation", -100000, 100000));
    phrase.end_compensation = static_cast<int32_t>(ParseInteger(fields[3], "end compensation", -100000, 100000));
  }
  return phrase;
}

Exports LoadExports(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail("cannot load the detector library: %s", dlerror());
  // The exports are C++ functions: resolved by their decorated names.
  const auto resolve = [handle](const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) Fail("the detector library lacks %s", name);
    return symbol;
  };
  Exports exports;
  exports.get_instance = reinterpret_cast<GetInstanceFn>(
      resolve("_ZN18SorbikVerification11GetInstanceEPK13ISorbikConfigP13ISorbikLoggerhRP7ISorbik"));
  exports.release_instance =
      reinterpret_cast<ReleaseInstanceFn>(resolve("_ZN18SorbikVerification15ReleaseInstanceEP7ISorbik"));
  exports.api_version = reinterpret_cast<VersionFn>(resolve("_ZN6sorbik13GetApiVersionEv"));
  exports.build_version = reinterpret_cast<VersionFn>(resolve("_ZN6sorbik15GetBuildVersionEv"));
  return exports;  // the library stays loaded until exit
}

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

struct Totals {
  uint64_t events = 0;
  uint64_t start_events = 0;
  uint64_t end_events = 0;
};

void PrintEvents(ISorbik& detector, Totals& totals) {
  const uint64_t count = detector.GetDetectedEventsCount();
  for (uint64_t i = 0; i < count && i <= 0xFF; ++i) {
    EventPrinter event;
    const ESorbikStatusCode status = detector.GetDetectedEvent(static_cast<uint8_t>(i), &event);
    if (status != kSorbikSuccess) Fail("GetDetectedEvent(%u) failed: status %d", static_cast<unsigned>(i), status);
    event.Print();
    ++totals.events;
    if (event.type() == 0) ++totals.start_events;
    if (event.type() == 2) ++totals.end_events;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

  HostConfig config;
  config.acoustic_model = ReadFile(options.acoustic_model, "acoustic model");
  config.algo_config = ReadFile(options.algo_config, "algorithm configuration");
  for (const std::string& text : options.phrases) config.phrases.push_back(ParsePhrase(text));
  config.vad = options.vad;
  config.log_level = options.sdk_log_level;
  config.log_mask = options.sdk_log_mask;

  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> wav(sf_open(options.audio.c_str(), SFM_READ, &info));
  if (!wav) Fail("cannot read audio '%s': %s", options.audio.c_str(), sf_strerror(nullptr));
  // The extensible header, usual above two channels, holds the same PCM.
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) ||
      (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    Fail("audio '%s' is not 16-bit PCM WAV", options.audio.c_str());
  }
  if (info.samplerate != kSampleRate) {
    Fail("audio '%s' has %d Hz; the detector needs %d Hz", options.audio.c_str(), info.samplerate, kSampleRate);
  }
  if (info.channels < 1 || info.channels > 255) {
    Fail("audio '%s' has %d channels; 1 to 255 are supported", options.audio.c_str(), info.channels);
  }
  const uint32_t channels = static_cast<uint32_t>(info.channels);

  const Exports exports = LoadExports(options.library);
  StderrLogger logger(options.log_level);
  ISorbik* raw = nullptr;
  const ESorbikStatusCode created =
      exports.get_instance(&config, &logger, static_cast<unsigned char>(channels), raw);
  if (created != kSorbikSuccess || raw == nullptr) Fail("GetInstance failed: status %d", created);
  const auto release = [&exports](ISorbik* detector) { exports.release_instance(detector); };
  std::unique_ptr<ISorbik, decltype(release)> detector(raw, release);

  Totals totals;
  uint64_t frames = 0;
  std::vector<short> block(static_cast<size_t>(options.frames_per_feed) * kFrameSamples * channels);
  for (;;) {
    const sf_count_t want = static_cast<sf_count_t>(options.frames_per_feed) * kFrameSamples;
    const sf_count_t got = sf_readf_short(wav.get(), block.data(), want);
    if (got <= 0) break;
    // The last frame is padded with silence to a whole frame.
    const uint64_t block_frames = (static_cast<uint64_t>(got) + kFrameSamples - 1) / kFrameSamples;
    std::fill(block.begin() + got * channels, block.begin() + block_frames * kFrameSamples * channels, 0);
    const DataBufferTemplate<const short> audio{block.data(),
                                                static_cast<uint32_t>(block_frames * kFrameSamples * channels)};
    const ESorbikStatusCode status = detector->Feed(audio);
    if (status != kSorbikSuccess) {
      Fail("Feed failed at frame %llu: status %d", static_cast<unsigned long long>(frames), status);
    }
    frames += block_frames;
    PrintEvents(*detector, totals);
    if (got < want) break;
  }
  const ESorbikStatusCode flushed = detector->Flush();
  if (flushed != kSorbikSuccess) Fail("Flush failed: status %d", flushed);
  PrintEvents(*detector, totals);

  std::printf(
      "{\"summary\":{\"api_version\":\"%s\",\"build_version\":\"%s\",\"channels\":%u,\"frames\":%llu,"
      "\"events\":%llu,\"start_events\":%llu,\"end_events\":%llu}}\n",
      exports.api_version(), exports.build_version(), channels, static_cast<unsigned long long>(frames),
      static_cast<unsigned long long>(totals.events), static_cast<unsigned long long>(totals.start_events),
      static_cast<unsigned long long>(totals.end_events));
  return 0;
}
