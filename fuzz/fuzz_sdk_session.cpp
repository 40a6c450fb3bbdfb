// Bytes as a sequence of calls on one SDK session over the scenario's
// records (the plain DNN, the variant whose DNN the session cuts, or the
// T-DNN network scored through the TDNN provider): resets
// and initialisations of any component, the scenario's phrase models valid or
// byte-mutated, thresholds at any index, frames of the scenario's audio, of
// silence or of raw bytes, flush steps, and reads of any output type with any
// room. Each call catches the exceptions its operation turns into a status;
// the few the operations treat as fatal end the input, as the SDK would stop
// answering. Any other exception, and any memory fault, is a finding. The
// first byte also forces the kernel sets (fuzz/kernel_sets.h).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/tlv.h"
#include "fuzz/kernel_sets.h"
#include "sdk/sdk_errors.h"
#include "sdk/sdk_session.h"
#include "tests/support/audio.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/morv_scenario.h"
#include "tests/support/scenario_configuration.h"
#include "tests/support/variant_scenario.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  float Float() {
    const uint32_t bits = U32();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Fixture {
  SdkConfiguration configurations[3];
  std::vector<std::vector<uint8_t>> models;
  test_support::Audio audio;
};

std::vector<uint8_t> VariantPhrase(const std::vector<size_t>& tones, uint16_t version) {
  std::vector<int16_t> outputs;
  for (size_t t : tones) {
    outputs.push_back(static_cast<int16_t>(test_support::kVariantToneOutputs[t]));
  }
  return KpModelBuilder()
      .Phrase(outputs, static_cast<int16_t>(test_support::kVariantSilenceOutput))
      .NormalizationScale(test_support::KeyphraseScenario::Get().normalization_scale)
      .Version(version)
      .RecordBytes();
}

const Fixture& GetFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    const auto& scenario = test_support::KeyphraseScenario::Get();
    const auto& variant = test_support::VariantScenario::Get();
    f.configurations[0] = test_support::MakeScenarioConfiguration(scenario.records);
    f.configurations[1] = test_support::MakeScenarioConfiguration(variant.records);
    f.configurations[2] =
        test_support::MakeScenarioConfiguration(test_support::MorvScenario::Get().records);
    f.models = {scenario.records.phrases[0], variant.records.phrases[0],
                VariantPhrase({2, 1, 0}, 6), VariantPhrase({0, 1, 2}, 1337),
                VariantPhrase({1, 2}, 5)};
    f.audio = test_support::MakeToneSequence({0, 1, 2}).samples;
    return f;
  }();
  return fixture;
}

// A model record, possibly with bytes flipped. The record is trusted up to
// its header's length, so the buffer is made to hold that many bytes (the
// rule refuses longer records before it reads their payload).
std::vector<uint8_t> ModelRecord(Input& in) {
  const Fixture& f = GetFixture();
  std::vector<uint8_t> record = f.models[in.Byte() % f.models.size()];
  const uint8_t mutations = in.Byte() % 5;
  for (uint8_t m = 0; m < mutations; ++m) {
    const size_t offset = in.U16() % record.size();
    record[offset] ^= in.Byte();
  }
  const uint32_t length = TlvLoadHeader(record.data()).length;
  if (length <= 60000) record.resize(kTlvHeaderSize + length, 0);
  return record;
}

// Frames to feed: silence, consecutive frames of the scenario's audio, or
// raw bytes, repeated.
std::vector<std::vector<int16_t>> Frames(Input& in) {
  const Fixture& f = GetFixture();
  const uint8_t kind = in.Byte() % 3;
  const size_t count = in.Byte() % 16 + 1;
  std::vector<std::vector<int16_t>> frames(count, std::vector<int16_t>(160, 0));
  if (kind == 1) {
    const size_t first = in.U16();
    for (size_t i = 0; i < count; ++i) {
      const size_t index = (first + i) % test_support::FrameCount(f.audio);
      std::copy_n(test_support::FramePtr(f.audio, index), 160, frames[i].begin());
    }
  } else if (kind == 2) {
    for (int16_t& s : frames[0]) s = static_cast<int16_t>(in.U16());
    for (size_t i = 1; i < count; ++i) frames[i] = frames[0];
  }
  return frames;
}

// The result of one call: go on, or the SDK turned fatal.
enum class Outcome { kContinue, kFatal };

// A feed as the API makes it: refused in flush mode.
void Feed(SdkSession& session, const std::vector<int16_t>& frame) {
  if (session.flush_mode()) {
    throw grv::invalid_operation("Cannot feed with frames while flush mode is active.");
  }
  session.Feed(frame.data());
}

void IntOutput(SdkSession& session, uint32_t type, uint32_t room, bool query) {
  std::vector<int32_t> buffer(room + 1u);  // never empty: a null buffer is a query
  uint32_t size = room;
  GetResults(session, type, query ? nullptr : buffer.data(), &size);
  if (!query && size > room) std::abort();
}

void FloatOutput(IZubComponentFloatOutputProvider* provider, uint32_t room, bool query) {
  std::vector<float> buffer(room + 1u);
  uint32_t size = room;
  GetResults(provider, query ? nullptr : buffer.data(), &size);
  if (!query && size > room) std::abort();
}

Outcome Step(SdkSession& session, Input& in) {
  const uint8_t op = in.Byte() % 9;
  // A component or output type: small most of the time, any u32 else.
  const bool any_value = (in.Byte() & 0x80) != 0;
  const uint32_t value = any_value ? in.U32() : in.Byte();
  const uint32_t component = any_value ? value : value % 6;
  const uint32_t type = any_value ? value : value % 20;
  try {
    switch (op) {
      case 0:
        try {
          session.Reset(component);
        } catch (const grv::invalid_argument&) {
        }
        break;
      case 1:
        try {
          session.Init(component);
        } catch (const grv::not_allocated&) {
        } catch (const grv::invalid_argument&) {
          return Outcome::kFatal;  // refused components are fatal in the operation
        }
        break;
      case 2: {
        const std::vector<uint8_t> record = ModelRecord(in);
        try {
          session.SetModel(record.data());
        } catch (const grv::internal_error&) {
        } catch (const grv::not_allocated&) {
        } catch (const grv::invalid_operation&) {
        }
        break;
      }
      case 3: {
        const uint16_t index = (in.Byte() & 1) != 0 ? in.U16() : in.Byte() % 4;
        const float threshold = in.Float();
        try {
          session.SetModelThreshold(index, threshold);
        } catch (const grv::not_allocated&) {
        } catch (const grv::invalid_argument&) {
        }
        break;
      }
      case 4: {
        for (const std::vector<int16_t>& frame : Frames(in)) {
          try {
            Feed(session, frame);
          } catch (const grv::session_unrecoverable_error&) {
            return Outcome::kFatal;
          } catch (const grv::invalid_argument&) {
          } catch (const grv::not_configured&) {
          } catch (const grv::not_allocated&) {
          } catch (const grv::invalid_operation&) {
          } catch (const grv::constraints_exceeded&) {
          }
        }
        break;
      }
      case 5: {
        const uint8_t steps = in.Byte() % 64 + 1;
        for (uint8_t s = 0; s < steps && session.Flush(); ++s) {
        }
        break;
      }
      case 6: {
        const uint32_t room = in.Byte() % 8 == 0 ? in.U16() % 4096 : in.Byte() % 256;
        try {
          IntOutput(session, type, room, (in.Byte() & 1) != 0);
        } catch (const grv::invalid_argument&) {
        } catch (const grv::not_allocated&) {
        } catch (const grv::incorrect_size&) {
        } catch (const grv::invalid_operation&) {
        }
        break;
      }
      case 7:
      case 8: {
        IZubComponentFloatOutputProvider* provider =
            op == 8 ? session.output_providers().GetScoreProvider()
                    : session.output_providers().GetFloatProvider(type);
        const uint32_t room = in.Byte() % 128;
        try {
          FloatOutput(provider, room, (in.Byte() & 1) != 0);
        } catch (const grv::invalid_argument&) {
        } catch (const grv::incorrect_size&) {
        }
        break;
      }
    }
  } catch (const grv::runtime_exception&) {
    return Outcome::kFatal;  // no processing-delay provider: never registered otherwise
  }
  return Outcome::kContinue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t setup = in.Byte();
  // Bit 0: the variant; bits 0 and 2: the T-DNN network; bit 1: initialised;
  // bits 3-7: the kernel sets of the DNN and of the T-DNN network.
  fuzz_kernels::ForceKernelSets(static_cast<uint8_t>(setup >> 3));
  const size_t configuration = (setup & 1u) + ((setup >> 2) & (setup & 1u));
  std::unique_ptr<SdkSession> session(
      CreateSdkSession(GetFixture().configurations[configuration]));
  if (session == nullptr) return 0;
  if ((setup & 2) != 0) {
    session->Init(kSdkComponentVadAndAccumulator);
    session->Init(kSdkComponentKpd);
  }
  while (!in.empty()) {
    if (Step(*session, in) == Outcome::kFatal) break;
  }
  return 0;
}
