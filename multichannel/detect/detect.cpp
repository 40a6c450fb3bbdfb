// Example host: runs the detector over a WAV file and prints one JSON line
// per event, then a summary. It uses only the public header and the four
// exports, which it resolves from the shared library at run time.
//
//   detect --acoustic-model am.bin --algo-config algo.bin --phrase phrase.bin,0.5 audio.wav
#include <dlfcn.h>
#include <limits.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "include/sorbik.h"

#ifndef KWS_LIBRARY_NAME
#define KWS_LIBRARY_NAME "libsorbik.so"
#endif
#ifndef KWS_BINDIR_TO_LIBDIR
#define KWS_BINDIR_TO_LIBDIR "../lib"
#endif

namespace {

// 10 ms at 16 kHz: 16000 / 100 = 160 samples per channel.
constexpr uint32_t kFrameSamples = 160;
constexpr int kSampleRate = 16000;
// The detector's decoder takes up to 100 phrase models; past that the
// library only says that a model could not be added.
constexpr size_t kMaxPhrases = 100;

using GetInstanceFn = ESorbikStatusCode (*)(const ISorbikConfig*, ISorbikLogger*, unsigned char, ISorbik*&);
using ReleaseInstanceFn = void (*)(ISorbik*);
using VersionFn = const char* (*)();

// The reinterpret_casts in LoadExports are not checked by the compiler, so the function types
// above must match the library's signatures exactly. After LoadExports every pointer is set, since
// a missing symbol ends the program.
struct Exports {
  GetInstanceFn get_instance = nullptr;
  ReleaseInstanceFn release_instance = nullptr;
  VersionFn api_version = nullptr;
  VersionFn build_version = nullptr;
};

// The attribute makes the compiler check each call's arguments against its format, and noreturn
// lets callers fail without having to return a value afterwards.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("detect: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  // std::exit flushes stdout, so event lines already printed are kept, but it does not run the
  // destructors of the callers' locals.
  std::exit(1);
}

std::string Usage(const std::string& library) {
  return "usage: detect --acoustic-model FILE --algo-config FILE --phrase FILE,THRESHOLD[,START,END]...\n"
         "              [--vad on|off] [--sdk-log-level N] [--sdk-log-mask N] [--log-level N]\n"
         "              [--frames N] [--library PATH] audio.wav\n"
         "  --acoustic-model FILE     acoustic-model package record (required)\n"
         "  --algo-config FILE        algorithm-configuration record (required)\n"
         "  --phrase FILE,THRESHOLD[,START,END]\n"
         "                            phrase model with its threshold (any finite number, in\n"
         "                            the unit of the event scores) and start and end\n"
         "                            compensation in frames (repeatable; 1 to 100 phrases)\n"
         "  --vad on|off              voice-activity detection (default on)\n"
         "  --sdk-log-level N         SDK log level (default 0)\n"
         "  --sdk-log-mask N          SDK log component mask (default 0)\n"
         "  --log-level N             host log level on stderr: 0 none, 1 errors, 3 info, 4 detail (default 1)\n"
         "  --frames N                frames of 10 ms per Feed call, 1 to 1000 (default 10)\n"
         "  --library PATH            the detector's shared library (default: " +
         library +
         ")\n"
         "Audio: 16 kHz 16-bit PCM WAV, 1 to 255 interleaved channels.\n"
         "The three blobs are records made by the library's own writers; no trained model ships\n"
         "with it. scripts/run writes an example of each, and a WAV, into BUILD_DIR/example.\n"
         "Output: one JSON line per event (scores per channel in the threshold's unit, begin and\n"
         "end frames of 10 ms, RMS per channel), then a summary. A phrase is reported at most\n"
         "once per Feed call of --frames frames. See README.md.\n";
}

// The library beside this program: an installed bin/detect takes the
// installed library, one in the build tree its neighbour. Failing both, the
// dynamic loader's own search.
std::string DefaultLibrary() {
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte is held back for it and set by hand.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    const std::string exe(self);
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);
    // With the default macros, /opt/demo/bin/detect tries /opt/demo/lib/libsorbik.so first and
    // /opt/demo/bin/libsorbik.so second.
    for (const std::string& folder : {dir + KWS_BINDIR_TO_LIBDIR, dir}) {
      char resolved[PATH_MAX];
      if (realpath(folder.c_str(), resolved) == nullptr) continue;
      const std::string candidate = std::string(resolved) + "/" KWS_LIBRARY_NAME;
      struct stat st;
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
  }
  // A name without a slash makes dlopen search the loader's own paths.
  return KWS_LIBRARY_NAME;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A blob given by `option`: every failure names the option and the path.
std::vector<unsigned char> ReadBlob(const std::string& path, const char* option) {
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) Fail("cannot open %s '%s': %s", option, path.c_str(), std::strerror(errno));
  std::vector<unsigned char> bytes;
  unsigned char chunk[1 << 16];
  for (;;) {
    // Cleared so that a failure reports this read's reason and not an older one; EIO stands in
    // when fread sets none.
    errno = 0;
    const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    // Bytes are kept before the end test because the last read is usually short: a 70000-byte file
    // comes as 65536 and then 4464 bytes.
    bytes.insert(bytes.end(), chunk, chunk + got);
    // Blobs cross the host interface with a 32-bit size.
    if (bytes.size() > UINT32_MAX) Fail("%s '%s' is larger than 4 GiB", option, path.c_str());
    if (got == sizeof chunk) continue;
    if (std::ferror(file.get())) {
      Fail("cannot read %s '%s': %s", option, path.c_str(), std::strerror(errno != 0 ? errno : EIO));
    }
    break;
  }
  if (bytes.empty()) Fail("%s '%s' is empty", option, path.c_str());
  return bytes;
}

// Base 0 accepts decimal, hexadecimal and octal, so 0x10 is 16 and 010 is 8. Trailing characters,
// as in 12x, and values past the range of long are refused along with those outside low to high.
long ParseInteger(const std::string& text, const char* what, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    Fail("invalid %s '%s' (expected %ld to %ld)", what, text.c_str(), low, high);
  }
  return value;
}

// Any finite number. A value too small for a float becomes the nearest float
// (0 or a denormal), one too large the largest float: the detector saturates
// every threshold past 2^23 alike.
float ParseThreshold(const std::string& text) {
  // errno alone does not refuse a value, because strtod may also set it for numbers that are
  // merely too small. It serves to tell 1e999, which overflows to infinity, from a typed inf; each
  // gets its own message.
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0') Fail("invalid phrase threshold '%s' (expected a number)", text.c_str());
  if (std::isnan(value)) Fail("invalid phrase threshold '%s': not a number", text.c_str());
  if (std::isinf(value) && errno == ERANGE) Fail("invalid phrase threshold '%s': out of range", text.c_str());
  if (std::isinf(value)) Fail("invalid phrase threshold '%s': the threshold must be finite", text.c_str());
  // Clamped while still a double, because converting a value outside the float range is undefined.
  // 1e300 becomes FLT_MAX.
  return static_cast<float>(std::max(-static_cast<double>(FLT_MAX), std::min(value, static_cast<double>(FLT_MAX))));
}

using Region = DataBufferTemplate<const unsigned char>;

// The region borrows the vector's storage and stays valid until the vector changes or dies. The
// 32-bit cast holds because ReadBlob refuses larger files.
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

// The vectors own everything the detector is shown, by regions and by pointers into phrases, so
// main completes them before GetInstance and leaves them unchanged while the detector lives.
class HostConfig : public ISorbikConfig {
 public:
  Region GetAcousticModel() const override { return OfBytes(acoustic_model); }
  Region GetAlgoConfig() const override { return OfBytes(algo_config); }
  uint16_t GetSdkLogLevel() const override { return log_level; }
  uint16_t GetSdkLogMask() const override { return log_mask; }
  // Fits in 8 bits because ParseOptions allows at most 100 phrases.
  uint8_t GetDetectionConfigsCount() const override { return static_cast<uint8_t>(phrases.size()); }
  uint32_t GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const override {
    // Any nonzero value tells the library that the index has no configuration; *out is then left
    // as it was.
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

// Prints messages up to the chosen level: at 3 the errors (1) and information (3) appear and
// detail (4) does not; at 0 none of them does.
class StderrLogger : public ISorbikLogger {
 public:
  explicit StderrLogger(uint32_t level) : level_(level) {}
  // The implicit this counts as argument 1, so the format is argument 3 and its values start at 4.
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
  // Copied, because the detector's array may be gone by the time Print runs.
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

// Holds the command line as checked text and numbers; the input files are opened later. A path
// still empty after parsing counts as not given.
struct Options {
  std::string library = DefaultLibrary();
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

// Walks the arguments once, taking a value after every option but help, and checks what is
// required only at the end, so required options may come in any order. A repeated option keeps its
// last value, except --phrase, which adds one each time.
Options ParseOptions(int argc, char** argv) {
  Options options;
  bool help = false;
  const auto usage = [&options] { return Usage(options.library); };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      // Help is printed after the loop, so an invalid argument elsewhere on the line still fails
      // first.
      help = true;
      continue;
    }
    // The test is for text that does not begin with two dashes; all of it, even -x, is taken as
    // the audio file.
    if (arg.rfind("--", 0) != 0) {
      if (!options.audio.empty()) Fail("more than one audio file given\n%s", usage().c_str());
      options.audio = arg;
      continue;
    }
    if (i + 1 >= argc) Fail("option %s needs a value\n%s", arg.c_str(), usage().c_str());
    // Whatever follows is taken as the value, even when it looks like an option.
    const std::string value = argv[++i];
    if (arg == "--library") {
      options.library = value;
    } else if (arg == "--acoustic-model") {
      options.acoustic_model = value;
    } else if (arg == "--algo-config") {
      options.algo_config = value;
    } else if (arg == "--phrase") {
      // Kept as text until the whole line has been checked. The order given here becomes the
      // configuration id of the events.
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
      Fail("unknown option %s\n%s", arg.c_str(), usage().c_str());
    }
  }
  if (help) {
    std::fputs(usage().c_str(), stdout);
    std::exit(0);
  }
  if (options.audio.empty()) Fail("no audio file given\n%s", usage().c_str());
  if (options.acoustic_model.empty()) Fail("--acoustic-model is required\n%s", usage().c_str());
  if (options.algo_config.empty()) Fail("--algo-config is required\n%s", usage().c_str());
  if (options.phrases.empty()) Fail("at least one --phrase is required\n%s", usage().c_str());
  if (options.phrases.size() > kMaxPhrases) {
    Fail("%zu --phrase options given; the detector takes at most %zu phrases", options.phrases.size(), kMaxPhrases);
  }
  return options;
}

// FILE,THRESHOLD[,START,END]
PhraseConfig ParsePhrase(const std::string& text) {
  // Splits at every comma, so a file name cannot contain one. phrase.bin,0.5,-2,3 gives threshold
  // 0.5, start -2 and end 3; three fields are refused because a start needs its end.
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
    fields.push_back(text.substr(start, comma - start));
  }
  // The rest after the last comma, or the whole text when there is none. A trailing comma leaves
  // an empty field, which is refused further down.
  fields.push_back(text.substr(start));
  if (fields.size() != 2 && fields.size() != 4) {
    Fail("invalid --phrase '%s' (expected FILE,THRESHOLD or FILE,THRESHOLD,START,END)", text.c_str());
  }
  PhraseConfig phrase;
  phrase.model = ReadBlob(fields[0], "--phrase");
  phrase.threshold = ParseThreshold(fields[1]);
  if (fields.size() == 4) {
    phrase.start_compensation = static_cast<int32_t>(ParseInteger(fields[2], "start compensation", -100000, 100000));
    phrase.end_compensation = static_cast<int32_t>(ParseInteger(fields[3], "end compensation", -100000, 100000));
  }
  return phrase;
}

Exports LoadExports(const std::string& path) {
  // RTLD_NOW makes unresolved functions fail here instead of in the middle of a run; RTLD_LOCAL
  // keeps the library's symbols out of the lookups of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) Fail("cannot load the detector library: %s", dlerror());
  // The exports are C++ functions: resolved by their decorated names.
  const auto resolve = [handle](const char* name) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) Fail("the detector library lacks %s", name);
    return symbol;
  };
  Exports exports;
  // The decorated name spells out the parameter types, so a changed parameter list shows up as a
  // missing symbol. The return type is not part of it and has to be kept in step by hand.
  exports.get_instance = reinterpret_cast<GetInstanceFn>(
      resolve("_ZN18SorbikVerification11GetInstanceEPK13ISorbikConfigP13ISorbikLoggerhRP7ISorbik"));
  exports.release_instance =
      reinterpret_cast<ReleaseInstanceFn>(resolve("_ZN18SorbikVerification15ReleaseInstanceEP7ISorbik"));
  exports.api_version = reinterpret_cast<VersionFn>(resolve("_ZN6sorbik13GetApiVersionEv"));
  exports.build_version = reinterpret_cast<VersionFn>(resolve("_ZN6sorbik15GetBuildVersionEv"));
  return exports;  // the library stays loaded until exit
}

uint32_t LoadLe32(const unsigned char* bytes) {
  // The top byte is widened before the shift because 0x80 or more shifted by 24 does not fit an
  // int. Bytes 00 04 00 00 give 1024.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The size of the WAV's data chunk as its header declares it, which the audio
// reader silently trims to what the file holds; -1 when the header declares
// none (not RIFF/WAVE, no data chunk, or the streaming placeholder 0xFFFFFFFF).
// Opening the file here first also gives a missing or unreadable file its
// own reason.
int64_t DeclaredDataBytes(const std::string& path) {
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) Fail("cannot open audio '%s': %s", path.c_str(), std::strerror(errno));
  unsigned char header[12];
  errno = 0;
  const size_t got = std::fread(header, 1, sizeof header, file.get());
  if (std::ferror(file.get())) Fail("cannot read audio '%s': %s", path.c_str(), std::strerror(errno != 0 ? errno : EIO));
  if (got != sizeof header || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return -1;
  }
  // Each chunk moves on by at least its 8-byte header: the walk ends at the file's end.
  unsigned char chunk[8];
  while (std::fread(chunk, 1, sizeof chunk, file.get()) == sizeof chunk) {
    const uint32_t size = LoadLe32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) return size == UINT32_MAX ? -1 : int64_t{size};
    // Chunks are padded to an even length: a size of 25 skips 26 bytes. The sum is made in 64 bits
    // so that the largest size cannot wrap. A seek past the end succeeds, and the next short read
    // ends the loop.
    if (std::fseek(file.get(), static_cast<long>(int64_t{size} + (size & 1u)), SEEK_CUR) != 0) break;
  }
  return -1;
}

struct SndfileCloser {
  void operator()(SNDFILE* file) const { sf_close(file); }
};

struct Totals {
  uint64_t events = 0;
  uint64_t start_events = 0;
  uint64_t end_events = 0;
};

// Must run after each Feed and after Flush, as a later call replaces the events. The index is 8
// bits wide, so at most 256 events are read each time.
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
  config.acoustic_model = ReadBlob(options.acoustic_model, "--acoustic-model");
  config.algo_config = ReadBlob(options.algo_config, "--algo-config");
  for (const std::string& text : options.phrases) config.phrases.push_back(ParsePhrase(text));
  config.vad = options.vad;
  config.log_level = options.sdk_log_level;
  config.log_mask = options.sdk_log_mask;

  const int64_t declared_bytes = DeclaredDataBytes(options.audio);
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> wav(sf_open(options.audio.c_str(), SFM_READ, &info));
  if (!wav) Fail("cannot read audio '%s' as a WAV (libsndfile: %s)", options.audio.c_str(), sf_strerror(nullptr));
  // The extensible header, usual above two channels, holds the same PCM.
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) ||
      (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    Fail("audio '%s' is not 16-bit PCM WAV", options.audio.c_str());
  }
  if (info.samplerate != kSampleRate) {
    Fail("audio '%s' has %d Hz; the detector needs %d Hz", options.audio.c_str(), info.samplerate, kSampleRate);
  }
  // GetInstance takes the count as an unsigned char, which ends at 255.
  if (info.channels < 1 || info.channels > 255) {
    Fail("audio '%s' has %d channels; 1 to 255 are supported", options.audio.c_str(), info.channels);
  }
  const uint32_t channels = static_cast<uint32_t>(info.channels);
  // Two bytes per sample and channel: 64000 bytes of stereo are 16000 sample frames. An unknown
  // size stays -1 and so never counts as more than the file holds.
  const int64_t declared = declared_bytes < 0 ? -1 : declared_bytes / (int64_t{2} * channels);
  const auto seconds = [](int64_t frames) { return static_cast<double>(frames) / kSampleRate; };
  if (info.frames < 1) {
    if (declared > 0) {
      Fail("audio '%s' holds no audio frame; its header declares %lld", options.audio.c_str(),
           static_cast<long long>(declared));
    }
    Fail("audio '%s' holds no audio frame", options.audio.c_str());
  }
  // A cut file is still processed up to where it ends; this only warns.
  if (declared > info.frames) {
    std::fprintf(stderr,
                 "detect: warning: audio '%s' is cut short: its header declares %lld sample frames (%.3f s), "
                 "the file holds %lld (%.3f s)\n",
                 options.audio.c_str(), static_cast<long long>(declared), seconds(declared),
                 static_cast<long long>(info.frames), seconds(info.frames));
  }

  // Loaded after the inputs have been checked, so a bad file is reported without the library.
  const Exports exports = LoadExports(options.library);
  StderrLogger logger(options.log_level);
  ISorbik* raw = nullptr;
  const ESorbikStatusCode created =
      exports.get_instance(&config, &logger, static_cast<unsigned char>(channels), raw);
  if (created != kSorbikSuccess || raw == nullptr) Fail("GetInstance failed: status %d", created);
  const auto release = [&exports](ISorbik* detector) { exports.release_instance(detector); };
  // Declared after the configuration, logger and exports, so it is destroyed before them. The
  // deleter hands the detector back through ReleaseInstance instead of deleting it.
  std::unique_ptr<ISorbik, decltype(release)> detector(raw, release);

  Totals totals;
  uint64_t frames = 0;
  uint64_t sample_frames_read = 0;
  // For the default 10 frames and two channels, 10 * 160 * 2 = 3200 samples, the most one read can
  // deliver.
  std::vector<short> block(static_cast<size_t>(options.frames_per_feed) * kFrameSamples * channels);
  for (;;) {
    const sf_count_t want = static_cast<sf_count_t>(options.frames_per_feed) * kFrameSamples;
    // Counts in sample frames, one sample of each channel, not in single samples.
    const sf_count_t got = sf_readf_short(wav.get(), block.data(), want);
    if (got <= 0) break;
    sample_frames_read += static_cast<uint64_t>(got);
    // The last frame is padded with silence to a whole frame.
    const uint64_t block_frames = (static_cast<uint64_t>(got) + kFrameSamples - 1) / kFrameSamples;
    // 250 sample frames round up to 2 frames, or 320; in stereo the positions 500 to 639 are then
    // cleared, which may still hold the previous block's audio. A full read leaves nothing to
    // fill.
    std::fill(block.begin() + got * channels, block.begin() + block_frames * kFrameSamples * channels, 0);
    const DataBufferTemplate<const short> audio{block.data(),
                                                static_cast<uint32_t>(block_frames * kFrameSamples * channels)};
    const ESorbikStatusCode status = detector->Feed(audio);
    if (status != kSorbikSuccess) {
      Fail("Feed failed at frame %llu: status %d", static_cast<unsigned long long>(frames), status);
    }
    // Includes the padded frame, so the summary's frames times 160 can exceed its count of sample
    // frames read.
    frames += block_frames;
    PrintEvents(*detector, totals);
    // A short read means the end of the file; it is tested after Feed so that the padded rest is
    // processed.
    if (got < want) break;
  }
  // Flush replaces the event list as Feed does, so its events are read right after it; those of
  // the last Feed were printed in the loop.
  const ESorbikStatusCode flushed = detector->Flush();
  if (flushed != kSorbikSuccess) Fail("Flush failed: status %d", flushed);
  PrintEvents(*detector, totals);

  // Rendered beforehand because an unknown count must appear as a bare JSON null and not as a
  // number.
  const std::string declared_text = declared < 0 ? "null" : std::to_string(declared);
  std::printf(
      "{\"summary\":{\"api_version\":\"%s\",\"build_version\":\"%s\",\"channels\":%u,\"frames\":%llu,"
      "\"events\":%llu,\"start_events\":%llu,\"end_events\":%llu,"
      "\"sample_frames\":{\"declared\":%s,\"read\":%llu}}}\n",
      exports.api_version(), exports.build_version(), channels, static_cast<unsigned long long>(frames),
      static_cast<unsigned long long>(totals.events), static_cast<unsigned long long>(totals.start_events),
      static_cast<unsigned long long>(totals.end_events), declared_text.c_str(),
      static_cast<unsigned long long>(sample_frames_read));
  return 0;
}
