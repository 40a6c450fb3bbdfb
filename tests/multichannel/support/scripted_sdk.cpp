#include "tests/multichannel/support/scripted_sdk.h"

#include <algorithm>

namespace mc_test {

namespace {

constexpr uint32_t kOutputFrameIndexes = 11;
constexpr int32_t kNoData = -1;
constexpr int32_t kIncorrectSize = 2;

const char* Name(SdkOp op) {
  switch (op) {
    case SdkOp::kSetAttribute: return "SetAttribute";
    case SdkOp::kGetAttribute: return "GetAttribute";
    case SdkOp::kSetBinAttribute: return "SetBinAttribute";
    case SdkOp::kInitSession: return "InitSession";
    case SdkOp::kDestroySession: return "DestroySession";
    case SdkOp::kReset: return "Reset";
    case SdkOp::kInit: return "Init";
    case SdkOp::kSetModel: return "SetModel";
    case SdkOp::kSetModelThreshold: return "SetModelThreshold";
    case SdkOp::kFeedAudioFrame: return "FeedAudioFrame";
    case SdkOp::kGetScores: return "GetScores";
    case SdkOp::kGetIntOutput: return "GetIntOutput";
    case SdkOp::kGetFloatOutput: return "GetFloatOutput";
    case SdkOp::kFlush: return "Flush";
  }
  return "?";
}

bool Matches(uint32_t wanted, uint32_t actual) { return wanted == kAnyValue || wanted == actual; }

}  // namespace

std::string Describe(const SdkCall& call) {
  std::string text = Name(call.op);
  switch (call.op) {
    case SdkOp::kSetAttribute:
      return text + " " + std::to_string(call.key) + "=" + call.text;
    case SdkOp::kGetAttribute:
    case SdkOp::kSetBinAttribute:
      return text + " " + std::to_string(call.key);
    case SdkOp::kInitSession:
      return text;
    case SdkOp::kDestroySession:
    case SdkOp::kSetModel:
    case SdkOp::kFeedAudioFrame:
    case SdkOp::kGetScores:
    case SdkOp::kFlush:
      return text + " " + std::to_string(call.session);
    case SdkOp::kReset:
    case SdkOp::kInit:
    case SdkOp::kSetModelThreshold:
    case SdkOp::kGetIntOutput:
    case SdkOp::kGetFloatOutput:
      return text + " " + std::to_string(call.session) + " " + std::to_string(call.key);
  }
  return text;
}

ScriptedSdk::ScriptedSdk(Fallback fallback) : fallback_(fallback), previous_(SetSdk(this)) {}

ScriptedSdk::~ScriptedSdk() { SetSdk(previous_); }

SdkRule& ScriptedSdk::Answer(SdkOp op, int32_t status) {
  SdkRule rule;
  rule.op = op;
  rule.status = status;
  rules_.push_back(rule);
  return rules_.back();
}

SdkRule& ScriptedSdk::OutputInts(SdkOp op, uint32_t session, uint32_t type, std::vector<int32_t> ints,
                             int32_t status) {
  SdkRule& rule = Answer(op, status).OnSession(session).OnKey(type);
  rule.writes = true;
  rule.ints = std::move(ints);
  return rule;
}

SdkRule& ScriptedSdk::OutputFloats(SdkOp op, uint32_t session, uint32_t type,
                             std::vector<float> floats, int32_t status) {
  SdkRule& rule = Answer(op, status).OnSession(session).OnKey(type);
  rule.writes = true;
  rule.floats = std::move(floats);
  return rule;
}

std::vector<std::string> ScriptedSdk::Described(std::vector<SdkOp> only) const {
  std::vector<std::string> out;
  for (const SdkCall& call : calls_) {
    if (only.empty() || std::find(only.begin(), only.end(), call.op) != only.end()) {
      out.push_back(Describe(call));
    }
  }
  return out;
}

uint32_t ScriptedSdk::frames(uint32_t session) const {
  const auto it = frames_.find(session);
  return it == frames_.end() ? 0 : it->second;
}

SdkRule* ScriptedSdk::Find(SdkOp op, uint32_t session, uint32_t key, uint32_t frame) {
  SdkRule* found = nullptr;
  for (SdkRule& rule : rules_) {
    if (rule.op != op || !Matches(rule.session, session) || !Matches(rule.key, key) ||
        !Matches(rule.frame, frame)) {
      continue;
    }
    const uint32_t index = rule.seen++;
    if (rule.call == kAnyValue || rule.call == index) found = &rule;
  }
  return found;
}

uint32_t ScriptedSdk::ReadFrame(uint32_t session) const {
  const uint32_t fed = frames(session);
  return fed == 0 ? kAnyValue - 1 : fed - 1;
}

uint32_t ScriptedSdk::NextFrame(uint32_t session) { return frames_[session]++; }

template <typename T>
int32_t ScriptedSdk::Write(const SdkRule& rule, const std::vector<T>& values, T* buffer,
                           uint32_t* size) {
  if (!rule.writes || rule.status != 0) return rule.status;
  if (buffer == nullptr || *size < values.size()) {
    const bool too_small = buffer != nullptr;
    *size = static_cast<uint32_t>(values.size());
    return too_small ? kIncorrectSize : 0;
  }
  std::copy(values.begin(), values.end(), buffer);
  *size = static_cast<uint32_t>(values.size());
  return 0;
}

int32_t ScriptedSdk::IZubSetAttribute(uint32_t attribute_id, const char* value) {
  calls_.emplace_back(SdkOp::kSetAttribute, 0, attribute_id, value ? value : "(null)");
  if (const SdkRule* rule = Find(SdkOp::kSetAttribute, 0, attribute_id, kAnyValue)) {
    return rule->status;
  }
  return fallback_ == Fallback::kReal ? RealSdk().IZubSetAttribute(attribute_id, value) : 0;
}

int32_t ScriptedSdk::IZubGetAttribute(uint32_t attribute_id, const char** value) {
  calls_.emplace_back(SdkOp::kGetAttribute, 0, attribute_id);
  if (const SdkRule* rule = Find(SdkOp::kGetAttribute, 0, attribute_id, kAnyValue)) {
    if (rule->status == 0 && value != nullptr) *value = attribute21.c_str();
    return rule->status;
  }
  if (fallback_ == Fallback::kReal) return RealSdk().IZubGetAttribute(attribute_id, value);
  if (value == nullptr) return 6;
  *value = attribute21.c_str();
  return 0;
}

int32_t ScriptedSdk::IZubSetBinAttribute(uint32_t attribute_id, const void* record) {
  SdkCall call(SdkOp::kSetBinAttribute, 0, attribute_id);
  call.record = record;
  calls_.push_back(call);
  if (const SdkRule* rule = Find(SdkOp::kSetBinAttribute, 0, attribute_id, kAnyValue)) {
    return rule->status;
  }
  return fallback_ == Fallback::kReal ? RealSdk().IZubSetBinAttribute(attribute_id, record) : 0;
}

int32_t ScriptedSdk::IZubInitSession(uint32_t* session_id) {
  calls_.emplace_back(SdkOp::kInitSession);
  if (const SdkRule* rule = Find(SdkOp::kInitSession, 0, kAnyValue, kAnyValue)) {
    if (rule->status != 0) {
      *session_id = 0;
      return rule->status;
    }
  }
  if (fallback_ == Fallback::kReal) return RealSdk().IZubInitSession(session_id);
  *session_id = ++last_session_id_;
  return 0;
}

void ScriptedSdk::IZubDestroySession(uint32_t session_id) {
  calls_.emplace_back(SdkOp::kDestroySession, session_id);
  if (fallback_ == Fallback::kReal) RealSdk().IZubDestroySession(session_id);
}

int32_t ScriptedSdk::IZubReset(uint32_t session_id, uint32_t component) {
  calls_.emplace_back(SdkOp::kReset, session_id, component);
  if (const SdkRule* rule = Find(SdkOp::kReset, session_id, component, kAnyValue)) {
    return rule->status;
  }
  return fallback_ == Fallback::kReal ? RealSdk().IZubReset(session_id, component) : 0;
}

int32_t ScriptedSdk::IZubInit(uint32_t session_id, uint32_t component) {
  calls_.emplace_back(SdkOp::kInit, session_id, component);
  if (const SdkRule* rule = Find(SdkOp::kInit, session_id, component, kAnyValue)) {
    return rule->status;
  }
  return fallback_ == Fallback::kReal ? RealSdk().IZubInit(session_id, component) : 0;
}

int32_t ScriptedSdk::IZubSetModel(uint32_t session_id, const void* record) {
  SdkCall call(SdkOp::kSetModel, session_id);
  call.record = record;
  calls_.push_back(call);
  if (const SdkRule* rule = Find(SdkOp::kSetModel, session_id, kAnyValue, kAnyValue)) {
    return rule->status;
  }
  return fallback_ == Fallback::kReal ? RealSdk().IZubSetModel(session_id, record) : 0;
}

int32_t ScriptedSdk::IZubSetModelThreshold(uint32_t session_id, uint16_t model_index,
                                           float threshold) {
  SdkCall call(SdkOp::kSetModelThreshold, session_id, model_index);
  call.threshold = threshold;
  calls_.push_back(call);
  if (const SdkRule* rule = Find(SdkOp::kSetModelThreshold, session_id, model_index, kAnyValue)) {
    return rule->status;
  }
  return fallback_ == Fallback::kReal
             ? RealSdk().IZubSetModelThreshold(session_id, model_index, threshold)
             : 0;
}

int32_t ScriptedSdk::IZubFeedAudioFrame(uint32_t session_id, const int16_t* frame) {
  calls_.emplace_back(SdkOp::kFeedAudioFrame, session_id);
  const uint32_t index = NextFrame(session_id);
  if (const SdkRule* rule = Find(SdkOp::kFeedAudioFrame, session_id, kAnyValue, index)) {
    return rule->status;
  }
  return fallback_ == Fallback::kReal ? RealSdk().IZubFeedAudioFrame(session_id, frame) : 0;
}

int32_t ScriptedSdk::IZubFlush(uint32_t session_id) {
  calls_.emplace_back(SdkOp::kFlush, session_id);
  const uint32_t index = NextFrame(session_id);
  if (const SdkRule* rule = Find(SdkOp::kFlush, session_id, kAnyValue, index)) {
    return rule->status;
  }
  return fallback_ == Fallback::kReal ? RealSdk().IZubFlush(session_id) : kNoData;
}

int32_t ScriptedSdk::IZubGetScores(uint32_t session_id, float* buffer, uint32_t* size) {
  SdkCall call(SdkOp::kGetScores, session_id);
  call.room = *size;
  calls_.push_back(call);
  if (const SdkRule* rule =
          Find(SdkOp::kGetScores, session_id, kAnyValue, ReadFrame(session_id))) {
    return Write(*rule, rule->floats, buffer, size);
  }
  return fallback_ == Fallback::kReal ? RealSdk().IZubGetScores(session_id, buffer, size)
                                      : kNoData;
}

int32_t ScriptedSdk::IZubGetIntOutput(uint32_t session_id, uint32_t type, int32_t* buffer,
                                      uint32_t* size) {
  SdkCall call(SdkOp::kGetIntOutput, session_id, type);
  call.room = *size;
  calls_.push_back(call);
  if (const SdkRule* rule = Find(SdkOp::kGetIntOutput, session_id, type, ReadFrame(session_id))) {
    return Write(*rule, rule->ints, buffer, size);
  }
  if (fallback_ == Fallback::kReal) {
    return RealSdk().IZubGetIntOutput(session_id, type, buffer, size);
  }
  if (type != kOutputFrameIndexes) return kNoData;
  SdkRule plain;
  plain.writes = true;
  const int32_t fed = static_cast<int32_t>(frames(session_id));
  return Write(plain, std::vector<int32_t>{fed, fed}, buffer, size);
}

int32_t ScriptedSdk::IZubGetFloatOutput(uint32_t session_id, uint32_t type, float* buffer,
                                        uint32_t* size) {
  SdkCall call(SdkOp::kGetFloatOutput, session_id, type);
  call.room = *size;
  calls_.push_back(call);
  if (const SdkRule* rule =
          Find(SdkOp::kGetFloatOutput, session_id, type, ReadFrame(session_id))) {
    return Write(*rule, rule->floats, buffer, size);
  }
  return fallback_ == Fallback::kReal
             ? RealSdk().IZubGetFloatOutput(session_id, type, buffer, size)
             : kNoData;
}

}  // namespace mc_test
