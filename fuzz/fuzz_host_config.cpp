// A whole detector run from fuzzed bytes (layout in host_config_input.h): a host
// configuration of exact-size blobs through GetInstance on 1 to 3 channels,
// a few frames, UpdateConfiguration with a second configuration, more
// frames, Flush and ReleaseInstance.
//
// The SDK object lives once per process, and an exception its operations do
// not expect leaves it non-operational for good, which would blind every
// later input. So an input whose first configuration passes the validator
// (the others never reach the SDK and run here at once) first runs in a
// forked probe process: a crash there is re-raised here (the input becomes
// the artifact); an input that leaves the SDK non-operational is skipped;
// any other input then runs again in this process, where its coverage counts.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/tlv.h"
#include "engine/linear_model.h"
#include "fuzz/host_config_input.h"
#include "fuzz/kernel_sets.h"
#include "include/sorbik.h"
#include "multichannel/config_validator.h"
#include "multichannel/sdk_seam.h"

namespace {

using Region = DataBufferTemplate<const unsigned char>;
using namespace host_config_input;

// Samples per channel in one frame: a Feed call gets this times the channel count, so 480 samples
// for 3 channels.
constexpr uint32_t kFrame = 160;
constexpr uint32_t kSdkUnrecoverable = 12;
// Exit status by which the probe reports an unusable SDK. It must differ from 0, a usable SDK,
// since any other status counts as a crash.
constexpr int kProbeNonOperational = 3;

// Cursor over the input that never fails: past the end, numbers read as zero and blobs come back
// short. pos_ never exceeds size_, so size_ - pos_ cannot wrap.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Little-endian, with missing bytes as zero: if only A0 01 is left, the value is 0x1A0, or 416.
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(U8()) << (8 * i);
    return v;
  }
  // Takes the bits as they are, so NaN and infinities can reach the threshold.
  float F32() {
    const uint32_t bits = U32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::vector<uint8_t> Bytes(uint32_t n) {
    // Clipping before the allocation keeps a claimed size of 0xFFFFFFFF from asking for 4 GB.
    const size_t take = n < size_ - pos_ ? n : size_ - pos_;
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return out;
  }
  size_t left() const { return size_ - pos_; }
  const uint8_t* here() const { return data_ + pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads all sizes and phrase settings first, then the blobs in the same order. A blob that claims
// too much takes what is left, so the blobs after it come out empty.
Configuration ReadConfiguration(Reader& in) {
  Configuration c;
  const uint32_t am_size = in.U32();
  const uint32_t algo_size = in.U32();
  // Gives 0 to 3 phrases, so a configuration without any phrase is tried too.
  const uint8_t count = in.U8() % 4;
  std::vector<uint32_t> sizes;
  for (uint8_t i = 0; i < count; ++i) {
    Phrase p;
    sizes.push_back(in.U32());
    p.threshold = in.F32();
    p.start_compensation = static_cast<int32_t>(in.U32());
    p.end_compensation = static_cast<int32_t>(in.U32());
    c.phrases.push_back(p);
  }
  c.acoustic_model = in.Bytes(am_size);
  c.algo_config = in.Bytes(algo_size);
  for (uint8_t i = 0; i < count; ++i) c.phrases[i].model = in.Bytes(sizes[i]);
  return c;
}

// Stores the payload size, without the header, in the length field at byte 8. A record too short
// for a header stays as it is.
void SetLength(std::vector<uint8_t>& record) {
  if (record.size() < kTlvHeaderSize) return;
  const uint32_t length = static_cast<uint32_t>(record.size() - kTlvHeaderSize);
  std::memcpy(record.data() + 8, &length, sizeof length);
}

// Makes the records pass the checks a mutation most often breaks, so that
// the input reaches the SDK's own rules and loaders.
void Repair(Configuration& c) {
  SetLength(c.acoustic_model);
  SetLength(c.algo_config);
  uint32_t uid = 0;
  // The last 4 payload bytes hold the checksum of those before them. The size test keeps the
  // subtraction below from wrapping; a shorter model leaves uid at 0, which the phrases then
  // receive.
  if (c.acoustic_model.size() >= kTlvHeaderSize + 4) {
    static uint32_t table[256];
    static const bool built = (BuildCrc32Table(table), true);
    (void)built;
    const size_t covered = c.acoustic_model.size() - kTlvHeaderSize - 4;
    // A payload of 1028 bytes covers exactly 1024 and takes uid 0 instead of a CRC.
    uid = covered == 1024 ? 0 : Crc32(table, c.acoustic_model.data() + kTlvHeaderSize, covered);
    std::memcpy(c.acoustic_model.data() + c.acoustic_model.size() - 4, &uid, sizeof uid);
  }
  for (Phrase& p : c.phrases) {
    SetLength(p.model);
    // Each phrase model names its acoustic model by uid, so it gets the value just stored there. A
    // model that ends before the field is left alone.
    const size_t at = kTlvHeaderSize + offsetof(LinearModelHeader, acoustic_model_uid);
    if (p.model.size() >= at + sizeof uid) std::memcpy(p.model.data() + at, &uid, sizeof uid);
  }
}

// A blob in a heap block of exactly its size, so AddressSanitizer sees any
// read past it.
class Block {
 public:
  explicit Block(const std::vector<uint8_t>& bytes)
      : bytes_(bytes.empty() ? nullptr : new unsigned char[bytes.size()]), size_(bytes.size()) {
    if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
  }
  // The region only borrows the bytes, so the Block must outlive every use of it.
  Region region() const { return {bytes_.get(), static_cast<uint32_t>(size_)}; }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t size_;
};

class DetectionConfig : public IZubDetectionConfig {
 public:
  explicit DetectionConfig(const Phrase& p) : model_(p.model), phrase_(p) {}
  Region GetKeyPhraseModel() const override { return model_.region(); }
  float GetThreshold() const override { return phrase_.threshold; }
  int32_t GetStartCompensation() const override { return phrase_.start_compensation; }
  int32_t GetEndCompensation() const override { return phrase_.end_compensation; }

 private:
  Block model_;
  Phrase phrase_;
};

// Owns everything its getters hand out, so it must outlive whoever holds those regions and phrase
// pointers.
class HostConfig : public ISorbikConfig {
 public:
  HostConfig(const Configuration& c, bool vad, uint16_t level, uint16_t mask)
      : acoustic_model_(c.acoustic_model), algo_config_(c.algo_config), vad_(vad), level_(level), mask_(mask) {
    for (const Phrase& p : c.phrases) phrases_.push_back(std::make_unique<DetectionConfig>(p));
  }
  Region GetAcousticModel() const override { return acoustic_model_.region(); }
  Region GetAlgoConfig() const override { return algo_config_.region(); }
  uint16_t GetSdkLogLevel() const override { return level_; }
  uint16_t GetSdkLogMask() const override { return mask_; }
  uint8_t GetDetectionConfigsCount() const override { return static_cast<uint8_t>(phrases_.size()); }
  uint32_t GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const override {
    // An index past the last phrase returns 1 and leaves *out untouched.
    if (index >= phrases_.size()) return 1;
    *out = phrases_[index].get();
    return 0;
  }
  bool IsVadEnabled() const override { return vad_; }

 private:
  Block acoustic_model_;
  Block algo_config_;
  std::vector<std::unique_ptr<DetectionConfig>> phrases_;
  bool vad_;
  uint16_t level_;
  uint16_t mask_;
};

// Formats every line, so that each format meets its arguments.
class FormattingLogger : public ISorbikLogger {
 public:
  // The format string is argument 3, not 2, because the implicit this counts as the first.
  void Log(uint32_t level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
};

void FormattingLogger::Log(uint32_t, const char* format, ...) {
  {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
  }
}

// Advances the caller's offset, so a second call goes on where the first stopped. It ends early
// when no whole frame is left.
void FeedFrames(ISorbik& detector, const std::vector<int16_t>& audio, size_t& offset, uint32_t channels,
                uint32_t frames) {
  const size_t frame = static_cast<size_t>(kFrame) * channels;
  for (uint32_t f = 0; f < frames && offset + frame <= audio.size(); ++f, offset += frame) {
    detector.Feed({audio.data() + offset, static_cast<uint32_t>(frame)});
    // The index is passed as a uint8_t, so the bound of 256 stops it from wrapping back to event
    // 0.
    for (uint64_t i = 0; i < detector.GetDetectedEventsCount() && i < 256; ++i) {
      struct Sink : IZubDetectionEvent {
        void SetEventType(uint32_t) override {}
        void SetChannel(uint8_t) override {}
        void SetConfigId(uint8_t) override {}
        void SetScores(const float* v, uint64_t n) override { Touch(v, n); }
        void SetSegmentation(uint32_t, uint32_t) override {}
        void SetRms(const float* v, uint64_t n) override { Touch(v, n); }
        // Reads every element the detector announces, so a count larger than its array shows up.
        // The volatile sum keeps the compiler from dropping the reads.
        void Touch(const float* v, uint64_t n) {
          for (uint64_t k = 0; k < n; ++k) sum += v[k];
        }
        volatile float sum = 0;
      } sink;
      detector.GetDetectedEvent(static_cast<uint8_t>(i), &sink);
    }
    float score;
    detector.GetMaxScore(0, &score);
  }
}

struct Input {
  uint8_t flags = 0;
  uint8_t frames = 0;
  uint32_t channels = 1;
  uint16_t level = 0;
  uint16_t mask = 0;
  uint8_t kernel_sets = 0;  // fuzz_kernels::ForceKernelSets
  Configuration first;
  Configuration second;
  std::vector<int16_t> audio;
};

Input Decode(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Input input;
  input.flags = in.U8();
  input.frames = in.U8();
  // One byte carries three settings: 0x5B gives level 3, a full mask (bit 3) and kernel sets 5.
  const uint8_t log = in.U8();
  input.level = log & 7u;
  input.mask = (log & 8u) ? 0xFFFF : 0;
  input.kernel_sets = static_cast<uint8_t>(log >> 4);
  const uint32_t channel_bits = (input.flags >> kChannelsShift) & 3u;
  // Bits 0, 1 and 2 mean 1, 2 and 3 channels; 3 also means 3.
  input.channels = channel_bits == 3 ? 3 : channel_bits + 1;
  input.first = ReadConfiguration(in);
  // A repeated configuration consumes no input, so the bytes after the first one are audio.
  input.second = (input.flags & kSameConfigurationAgain) ? input.first : ReadConfiguration(in);
  if (input.flags & kRepair) {
    Repair(input.first);
    Repair(input.second);
  }
  // An odd last byte is dropped. The copy is needed because the bytes may not be aligned for
  // int16_t.
  input.audio.resize(in.left() / 2);
  if (!input.audio.empty()) std::memcpy(input.audio.data(), in.here(), input.audio.size() * 2);
  const size_t frame = static_cast<size_t>(kFrame) * input.channels;
  // Pads with silence to whole frames: 500 samples on 2 channels become 640. Empty audio stays
  // empty.
  input.audio.resize((input.audio.size() + frame - 1) / frame * frame, 0);
  return input;
}

// The configurations and the logger are declared before the detector is created, so they live
// until it has been released.
void Run(const Input& input) {
  fuzz_kernels::ForceKernelSets(input.kernel_sets);
  const HostConfig config_a(input.first, input.flags & kVadFirst, input.level, input.mask);
  const HostConfig config_b(input.second, input.flags & kVadSecond, input.level, input.mask);
  FormattingLogger logger;
  ISorbik* detector = nullptr;
  if (SorbikVerification::GetInstance(&config_a, &logger, static_cast<unsigned char>(input.channels), detector) !=
          kSorbikSuccess ||
      detector == nullptr) {
    return;
  }
  size_t offset = 0;
  // The low four bits of frames count those before the update, the high four those after it, 0 to
  // 15 each.
  FeedFrames(*detector, input.audio, offset, input.channels, input.frames & 15u);
  detector->UpdateConfiguration(&config_b);
  FeedFrames(*detector, input.audio, offset, input.channels, input.frames >> 4);
  detector->Flush();
  SorbikVerification::ReleaseInstance(detector);
}

// A first configuration the validator refuses never reaches the SDK.
bool ReachesTheSdk(const Input& input) {
  const HostConfig config(input.first, input.flags & kVadFirst, input.level, input.mask);
  SorbikConfigValidator validator(&config, nullptr);
  validator.ValidateConfiguration();
  return validator.status() == 0;
}

bool SdkOperational() {
  const char* version = nullptr;
  // Only this one status means the SDK is lost; any other result, even an error, counts as
  // operational.
  return Sdk().IZubGetAttribute(21, &version) != static_cast<int32_t>(kSdkUnrecoverable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input input = Decode(data, size);
  if (!ReachesTheSdk(input)) {
    Run(input);
    return 0;
  }
  // The child works on its own copy of the process, so whatever it does to the SDK object leaves
  // this one unchanged.
  const pid_t probe = fork();
  if (probe == 0) {
    Run(input);
    // _exit skips the exit handlers and stream flushing inherited from the fuzzer, which belong to
    // the parent.
    _exit(SdkOperational() ? 0 : kProbeNonOperational);
  }
  // Without a probe nothing is known about the input, so it is skipped rather than run here.
  if (probe < 0) return 0;
  int status = 0;
  while (waitpid(probe, &status, 0) < 0) {
  }
  // Death by a signal and an unexpected exit status both count, since a sanitizer may end the
  // process with a plain nonzero exit.
  if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                              WEXITSTATUS(status) != kProbeNonOperational)) {
    std::fprintf(stderr, "fuzz_host_config: the probe process failed on this input (status %d)\n", status);
    std::abort();
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kProbeNonOperational) return 0;  // screened out
  Run(input);
  return 0;
}
