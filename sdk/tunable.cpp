#include "sdk/tunable.h"

#include <cmath>
#include <limits>

namespace tunable {

namespace {

constexpr char kSwitchParamType[] = "SwitchParam";
constexpr char kSwitchValueName[] = "value";

bool SameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

template <typename T>
T* FindByName(const std::vector<T*>& list, const char* name) {
  if (name == nullptr) return nullptr;
  for (T* node : list) {
    if (SameName(node->GetName(), name)) return node;
  }
  return nullptr;
}

template <typename T>
T* FindByIndex(const std::vector<T*>& list, uint64_t index) {
  return index < list.size() ? list[static_cast<size_t>(index)] : nullptr;
}

void StoreU16(uint8_t* buffer, uint16_t value) {
  buffer[0] = static_cast<uint8_t>(value & 0xFF);
  buffer[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t LoadU16(const uint8_t* buffer) {
  return static_cast<uint16_t>(buffer[0] | (buffer[1] << 8));
}

// 2^bits as a float, formed by scaling rather than by an integer shift, so
// that any count is defined (large counts give infinity).
float PowerOfTwo(uint32_t bits) {
  constexpr uint32_t kBeyondFloatRange = 200;
  return std::ldexp(1.0f, static_cast<int>(bits < kBeyondFloatRange ? bits : kBeyondFloatRange));
}

// Limits of a 32-bit truncation, exact in f32.
constexpr float kInt32Bound = 2147483648.0f;

}  // namespace

// ---- Module -------------------------------------------------------------

TunableModule::TunableModule(int8_t tag, std::string type_name, std::string name,
                             std::string switch_text)
    : SerializableBase<TunableInterface>(std::move(name)),
      switch_(std::move(switch_text)),
      tag_(tag),
      type_name_(std::move(type_name)) {}

TunableModule::~TunableModule() {
  for (Serializable* child : children_) child->Release();
}

void TunableModule::Release() { delete this; }

template <typename T>
void TunableModule::Adopt(std::vector<T*>* list, T* node) {
  if (node == nullptr) return;
  try {
    list->reserve(list->size() + 1);
    children_.reserve(children_.size() + 1);
  } catch (...) {
    node->Release();
    throw;
  }
  list->push_back(node);
  children_.push_back(node);
}

void TunableModule::AddModule(TunableInterface* module) { Adopt(&modules_, module); }
void TunableModule::AddEnumeration(TunableEnumerationInterface* enumeration) {
  Adopt(&enumerations_, enumeration);
}
void TunableModule::AddParameter(TunableParameterInterface* parameter) {
  Adopt(&parameters_, parameter);
}

uint64_t TunableModule::GetSize() const {
  uint64_t size = 0;
  for (const Serializable* child : children_) size += child->GetSize();
  return size;
}

int TunableModule::Serialize(uint8_t* buffer, uint64_t size) const {
  if (buffer == nullptr || size < GetSize()) return 1;
  int failed = 0;
  for (const Serializable* child : children_) {
    const uint64_t n = child->GetSize();
    if (child->Serialize(buffer, n) != 0) failed = 1;
    buffer += n;
  }
  return failed;
}

int TunableModule::Deserialize(const uint8_t* buffer, uint64_t size) {
  if (buffer == nullptr || size < GetSize()) {
    deserialization_failed_ = 1;
    return 1;
  }
  uint32_t failed = 0;
  uint64_t remaining = size;
  for (Serializable* child : children_) {
    const uint64_t n = child->GetSize();
    if (child->Deserialize(buffer, remaining) != 0) failed = 1;
    buffer += n;
    remaining -= n;
  }
  deserialization_failed_ = failed;
  return static_cast<int>(failed);
}

int TunableModule::Accept(TunableVisitor& visitor) {
  if (visitor.EnterModule(*this) == 0) {
    for (Serializable* child : children_) {
      if (child->Accept(visitor) == 1) break;
    }
  }
  return visitor.LeaveModule(*this);
}

void TunableModule::TakeSwitchFromSubModules(bool push_down, bool reset) {
  bool found = false;
  for (TunableInterface* module : modules_) {
    if (SameName(module->GetTypeName(), kSwitchParamType)) {
      found = true;
      if (!push_down || switch_ == "default") {
        const char* text = module->GetSwitchString();
        switch_ = text != nullptr ? text : "";
      } else {
        module->SetSwitchString(switch_.c_str());
      }
    }
    if (reset) module->ResetToDefaults();
  }
  if (!found && switch_ == "default") switch_ = "on";
}

void TunableModule::ResetToDefaults() {
  TakeSwitchFromSubModules(true, true);
  for (TunableArrayParameterInterface* array : array_parameters_) array->ResetToDefaults();
  for (TunableParameterInterface* parameter : parameters_) {
    parameter->SetValue(parameter->GetDefaultValue());
  }
  for (TunableUnsignedParameterInterface* item : unsigned_parameters_) {
    item->SetValue(item->GetDefaultValue());
  }
  const bool is_switch_param = type_name_ == kSwitchParamType;
  for (TunableEnumerationInterface* enumeration : enumerations_) {
    if (is_switch_param && SameName(enumeration->GetName(), kSwitchValueName)) {
      enumeration->SetValue(switch_.c_str());
    } else {
      enumeration->SetValue(enumeration->GetDefaultValue());
    }
  }
  for (TunableSignedParameterInterface* item : signed_parameters_) item->ResetToDefaults();
}

void TunableModule::SetSwitch(int16_t mode) {
  SetSwitchString(mode == 1 ? "init" : mode == 3 ? "on" : "off");
}

int TunableModule::GetSwitch() {
  const char* text = GetSwitchString();
  if (SameName(text, "on")) return 3;
  if (SameName(text, "init")) return 1;
  return 0;
}

const char* TunableModule::GetSwitchString() {
  TakeSwitchFromSubModules(false, false);
  if (type_name_ == kSwitchParamType) {
    const TunableEnumerationInterface* value = GetEnumeration(kSwitchValueName);
    if (value != nullptr) {
      const char* text = value->GetValue();
      switch_ = text != nullptr ? text : "";
    }
  }
  return switch_.c_str();
}

void TunableModule::SetSwitchString(const char* text) {
  if (text == nullptr) return;
  switch_ = text;
  TakeSwitchFromSubModules(true, false);
  if (type_name_ == kSwitchParamType) {
    TunableEnumerationInterface* value = GetEnumeration(kSwitchValueName);
    if (value != nullptr) value->SetValue(switch_.c_str());
  }
}

#define KWS_TUNABLE_LOOKUPS(Kind, Interface, list)                                        \
  Interface* TunableModule::Get##Kind(const char* name) { return FindByName(list, name); } \
  const Interface* TunableModule::Get##Kind(const char* name) const {                     \
    return FindByName(list, name);                                                         \
  }                                                                                        \
  Interface* TunableModule::Get##Kind(uint64_t index) { return FindByIndex(list, index); } \
  const Interface* TunableModule::Get##Kind(uint64_t index) const {                       \
    return FindByIndex(list, index);                                                       \
  }

KWS_TUNABLE_LOOKUPS(Module, TunableInterface, modules_)
KWS_TUNABLE_LOOKUPS(ArrayParameter, TunableArrayParameterInterface, array_parameters_)
KWS_TUNABLE_LOOKUPS(Parameter, TunableParameterInterface, parameters_)
KWS_TUNABLE_LOOKUPS(UnsignedParameter, TunableUnsignedParameterInterface, unsigned_parameters_)
KWS_TUNABLE_LOOKUPS(Enumeration, TunableEnumerationInterface, enumerations_)
KWS_TUNABLE_LOOKUPS(SignedParameter, TunableSignedParameterInterface, signed_parameters_)

#undef KWS_TUNABLE_LOOKUPS

// ---- Enumeration ----------------------------------------------------------

TunableEnumeration::TunableEnumeration(std::string name, std::string default_value)
    : SerializableBase<TunableEnumerationInterface>(std::move(name)),
      default_value_(std::move(default_value)) {}

void TunableEnumeration::Release() { delete this; }

int TunableEnumeration::AddMember(const char* name, uint32_t number) {
  if (name == nullptr) return 1;
  members_[name] = number;
  return 0;
}

int TunableEnumeration::Serialize(uint8_t* buffer, uint64_t size) const {
  const auto it = members_.find(value_);
  if (it == members_.end()) return 1;
  if (buffer == nullptr || size < 2) return 1;
  StoreU16(buffer, static_cast<uint16_t>(it->second));
  return 0;
}

int TunableEnumeration::Deserialize(const uint8_t* buffer, uint64_t size) {
  if (size < 2 || buffer == nullptr) return 1;
  return SetValueByNumber(LoadU16(buffer));
}

int TunableEnumeration::Accept(TunableVisitor& visitor) { return visitor.VisitEnumeration(*this); }

int TunableEnumeration::SetValueByNumber(uint32_t number) {
  for (const auto& member : members_) {
    if (member.second == number) {
      value_ = member.first;
      return 0;
    }
  }
  return 1;
}

int TunableEnumeration::SetValue(const char* member_name) {
  if (member_name == nullptr) return 1;
  const auto it = members_.find(member_name);
  if (it == members_.end()) return 1;
  value_ = it->first;
  return 0;
}

uint32_t TunableEnumeration::GetMembers(TunableEnumerationMember* out, uint32_t capacity) const {
  const uint32_t count = GetMemberCount();
  if (out == nullptr || capacity < count) return count;
  uint32_t i = 0;
  for (const auto& member : members_) out[i++] = {member.first.c_str(), member.second};
  return count;
}

// ---- Numeric parameter ----------------------------------------------------

template <typename T>
TunableParameter<T>::TunableParameter(std::string name, float min_value, float max_value,
                                      float default_value, float step, uint8_t flag,
                                      uint32_t representation, uint32_t fraction_bits)
    : SerializableBase<TunableParameterInterface>(std::move(name)),
      min_value_(min_value),
      max_value_(max_value),
      default_value_(default_value),
      step_(step),
      flag_(flag),
      representation_(representation),
      fraction_bits_(fraction_bits) {}

template <typename T>
void TunableParameter<T>::Release() {
  delete this;
}

template <typename T>
int TunableParameter<T>::Serialize(uint8_t* buffer, uint64_t size) const {
  if (size != 2) return 1;
  if (!std::isfinite(value_)) return 1;
  constexpr int32_t kMin = std::numeric_limits<T>::min();
  constexpr int32_t kMax = std::numeric_limits<T>::max();
  uint16_t code;
  if (representation_ == 1) {
    int32_t scaled;
    if (value_ == 0.0f) {
      scaled = 0;
    } else {
      float x = value_ * PowerOfTwo(fraction_bits_);
      x = value_ >= 0.0f ? x + 0.5f : x - 0.5f;
      if (x >= kInt32Bound) {
        scaled = kMax;
      } else if (x < -kInt32Bound) {
        scaled = kMin;
      } else {
        scaled = static_cast<int32_t>(x);
      }
    }
    if (scaled > kMax) scaled = kMax;
    if (scaled < kMin) scaled = kMin;
    code = static_cast<uint16_t>(static_cast<uint32_t>(scaled));
  } else if (representation_ == 0 || representation_ == 2) {
    if (fraction_bits_ != 0) return 1;
    if (value_ >= kInt32Bound || value_ < -kInt32Bound) return 1;
    // Low 16 bits of the truncation, wrapping.
    code = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value_)));
  } else {
    return 1;
  }
  if (buffer == nullptr) return 1;
  StoreU16(buffer, code);
  return 0;
}

template <typename T>
int TunableParameter<T>::Deserialize(const uint8_t* buffer, uint64_t size) {
  if (size < 2 || buffer == nullptr) return 1;
  const int16_t raw = static_cast<int16_t>(LoadU16(buffer));
  if (representation_ == 1) {
    SetValue(static_cast<float>(raw) / PowerOfTwo(fraction_bits_));
    return 0;
  }
  if (representation_ == 0 || representation_ == 2) {
    if (fraction_bits_ != 0) return 1;
    SetValue(static_cast<float>(raw));
    return 0;
  }
  return 1;
}

template <typename T>
int TunableParameter<T>::Accept(TunableVisitor& visitor) {
  return visitor.VisitParameter(*this);
}

template class TunableParameter<short>;

}  // namespace tunable
