// An SDK for the front's tests: installed behind the front's SDK seam while
// it lives, it records every operation and answers from a script, per
// session and frame. What the script does not cover goes to the real SDK
// (Fallback::kReal) or gets a plain answer (Fallback::kPlain: 0, sessions
// numbered from 1, output 11 = {frames fed, frames fed}, no scores or other
// outputs, flushing finished, attribute 21 = "2.5").
//
//   mc_test::ScriptedSdk sdk;                       // plain answers
//   sdk.Answer(mc_test::SdkOp::kInitSession, 7).OnCall(1);  // second session fails
//   sdk.OutputInts(mc_test::SdkOp::kGetIntOutput, /*session=*/1, /*type=*/10, {3, 9}).OnFrame(4);
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "multichannel/sdk_seam.h"

namespace mc_test {

enum class SdkOp {
  kSetAttribute,
  kGetAttribute,
  kSetBinAttribute,
  kInitSession,
  kDestroySession,
  kReset,
  kInit,
  kSetModel,
  kSetModelThreshold,
  kFeedAudioFrame,
  kGetScores,
  kGetIntOutput,
  kGetFloatOutput,
  kFlush,
};

constexpr uint32_t kAnyValue = 0xFFFFFFFFu;

// One recorded operation.
struct SdkCall {
  explicit SdkCall(SdkOp op, uint32_t session = 0, uint32_t key = 0, std::string text = {})
      : op(op), session(session), key(key), text(std::move(text)) {}

  SdkOp op;
  uint32_t session = 0;  // 0 for the global operations
  uint32_t key = 0;      // attribute, component, model index or output type
  std::string text;      // a text attribute's value ("(null)" for none)
  const void* record = nullptr;
  float threshold = 0.0f;
  uint32_t room = 0;  // *size on entry of an output read
};

// "SetAttribute 25=850", "Init 1 4", "GetIntOutput 2 11", "InitSession", ...
std::string Describe(const SdkCall& call);

// One answer of the script. Matches an operation with its session, key and
// frame (each kAnyValue for any), and the n-th matching call when set.
struct SdkRule {
  SdkOp op = SdkOp::kSetAttribute;
  uint32_t session = kAnyValue;
  uint32_t key = kAnyValue;
  uint32_t frame = kAnyValue;
  uint32_t call = kAnyValue;  // index among the calls this rule matches otherwise
  int32_t status = 0;
  bool writes = false;  // an output rule writes its values
  std::vector<int32_t> ints;
  std::vector<float> floats;
  uint32_t seen = 0;

  SdkRule& OnSession(uint32_t s) { session = s; return *this; }
  SdkRule& OnKey(uint32_t k) { key = k; return *this; }
  SdkRule& OnFrame(uint32_t f) { frame = f; return *this; }
  SdkRule& OnCall(uint32_t c) { call = c; return *this; }
};

class ScriptedSdk : public SdkSeam {
 public:
  enum class Fallback { kPlain, kReal };

  explicit ScriptedSdk(Fallback fallback = Fallback::kPlain);
  ~ScriptedSdk() override;
  ScriptedSdk(const ScriptedSdk&) = delete;
  ScriptedSdk& operator=(const ScriptedSdk&) = delete;

  // The status of an operation (no output written). Later rules win.
  SdkRule& Answer(SdkOp op, int32_t status);
  // An output read's values and status: kGetScores and kGetFloatOutput take
  // floats, kGetIntOutput ints. The frame of a read is the index (from 0) of
  // the last frame the session was fed or flushed; a feed or flush matches
  // the index of the frame it hands in.
  SdkRule& OutputInts(SdkOp op, uint32_t session, uint32_t type, std::vector<int32_t> ints,
                  int32_t status = 0);
  SdkRule& OutputFloats(SdkOp op, uint32_t session, uint32_t type, std::vector<float> floats,
                  int32_t status = 0);

  const std::vector<SdkCall>& calls() const { return calls_; }
  // Describe() of every call, optionally only those of some operations.
  std::vector<std::string> Described(std::vector<SdkOp> only = {}) const;
  void ClearCalls() { calls_.clear(); }
  // Frames fed or flushed so far on a session.
  uint32_t frames(uint32_t session) const;

  std::string attribute21 = "2.5";

  int32_t IZubSetAttribute(uint32_t attribute_id, const char* value) override;
  int32_t IZubGetAttribute(uint32_t attribute_id, const char** value) override;
  int32_t IZubSetBinAttribute(uint32_t attribute_id, const void* record) override;
  int32_t IZubInitSession(uint32_t* session_id) override;
  void IZubDestroySession(uint32_t session_id) override;
  int32_t IZubReset(uint32_t session_id, uint32_t component) override;
  int32_t IZubInit(uint32_t session_id, uint32_t component) override;
  int32_t IZubSetModel(uint32_t session_id, const void* record) override;
  int32_t IZubSetModelThreshold(uint32_t session_id, uint16_t model_index,
                                float threshold) override;
  int32_t IZubFeedAudioFrame(uint32_t session_id, const int16_t* frame) override;
  int32_t IZubGetScores(uint32_t session_id, float* buffer, uint32_t* size) override;
  int32_t IZubGetIntOutput(uint32_t session_id, uint32_t type, int32_t* buffer,
                           uint32_t* size) override;
  int32_t IZubGetFloatOutput(uint32_t session_id, uint32_t type, float* buffer,
                             uint32_t* size) override;
  int32_t IZubFlush(uint32_t session_id) override;

 private:
  // The latest matching rule, counted as seen; null when none matches.
  SdkRule* Find(SdkOp op, uint32_t session, uint32_t key, uint32_t frame);
  // The frame a read refers to; kAnyValue - 1 before the first frame.
  uint32_t ReadFrame(uint32_t session) const;
  // Counts a frame handed in and returns its index.
  uint32_t NextFrame(uint32_t session);
  // Writes a rule's values into an output buffer as the SDK would: 2 when
  // the room is too small, with *size the number needed.
  template <typename T>
  static int32_t Write(const SdkRule& rule, const std::vector<T>& values, T* buffer,
                       uint32_t* size);

  Fallback fallback_;
  SdkSeam* previous_;
  std::deque<SdkRule> rules_;  // stable addresses for the returned references
  std::vector<SdkCall> calls_;
  std::map<uint32_t, uint32_t> frames_;
  uint32_t last_session_id_ = 0;
};

}  // namespace mc_test
