// Self-describing configuration trees: modules own typed children (sub-modules,
// enumerations, numeric parameters); every node knows its name, its packed
// size, how to write and read itself and how to accept a visitor. Nodes are
// created with new and destroyed through Release.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tunable {

class TunableVisitor;

class NonCopyable {
 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;

 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

// The abstract node. Results: 0 success, 1 failure, 3 missing attribute.
class Serializable : private NonCopyable {
 public:
  virtual void Release() = 0;
  virtual uint64_t GetSize() const = 0;
  virtual int Serialize(uint8_t* buffer, uint64_t size) const = 0;
  virtual int Deserialize(const uint8_t* buffer, uint64_t size) = 0;
  virtual int Accept(TunableVisitor& visitor) = 0;
  virtual const char* GetName() const = 0;
  virtual int GetAttribute(const char* key, const char** value) const = 0;
  virtual int SetAttribute(const char* key, const char* value) = 0;
  virtual ~Serializable() = default;
};

// Releases a node held by a smart pointer.
struct ReleaseNode {
  void operator()(Serializable* node) const {
    if (node != nullptr) node->Release();
  }
};
template <typename T>
using NodePtr = std::unique_ptr<T, ReleaseNode>;

class TunableEnumerationInterface;
class TunableParameterInterface;

// Item kinds that no tree of this system holds; a module keeps their lists,
// lookups and counts, and the code that walks a module calls only these.
class TunableUnsignedParameterInterface : public Serializable {
 public:
  virtual uint32_t GetDefaultValue() const = 0;
  virtual uint32_t GetValue() const = 0;
  virtual void SetValue(uint32_t value) = 0;
};

class TunableSignedParameterInterface : public Serializable {
 public:
  virtual void ResetToDefaults() = 0;
  virtual int SetValue(int32_t value) = 0;
};

class TunableArrayParameterInterface : public Serializable {
 public:
  virtual void ResetToDefaults() = 0;
  virtual int IsLengthImplicit() const = 0;
  virtual uint32_t GetLength() const = 0;
  virtual uint32_t GetElementCount() const = 0;
  virtual const float* GetValues() const = 0;
  virtual float* GetMutableValues() = 0;
};

// The module interface.
class TunableInterface : public Serializable {
 public:
  virtual const char* GetTypeName() const = 0;
  virtual int8_t GetModuleTag() const = 0;
  virtual void ResetToDefaults() = 0;
  virtual uint32_t HasDeserializationFailed() const = 0;
  virtual void SetSwitch(int16_t mode) = 0;
  virtual int GetSwitch() = 0;
  virtual const char* GetSwitchString() = 0;
  virtual void SetSwitchString(const char* text) = 0;

  // Lookups by name (exact, case-sensitive; null for a null name or no match)
  // and by index (null at or beyond the count), in the kind order.
  virtual TunableInterface* GetModule(const char* name) = 0;
  virtual const TunableInterface* GetModule(const char* name) const = 0;
  virtual TunableInterface* GetModule(uint64_t index) = 0;
  virtual const TunableInterface* GetModule(uint64_t index) const = 0;
  virtual TunableArrayParameterInterface* GetArrayParameter(const char* name) = 0;
  virtual const TunableArrayParameterInterface* GetArrayParameter(const char* name) const = 0;
  virtual TunableArrayParameterInterface* GetArrayParameter(uint64_t index) = 0;
  virtual const TunableArrayParameterInterface* GetArrayParameter(uint64_t index) const = 0;
  virtual TunableParameterInterface* GetParameter(const char* name) = 0;
  virtual const TunableParameterInterface* GetParameter(const char* name) const = 0;
  virtual TunableParameterInterface* GetParameter(uint64_t index) = 0;
  virtual const TunableParameterInterface* GetParameter(uint64_t index) const = 0;
  virtual TunableUnsignedParameterInterface* GetUnsignedParameter(const char* name) = 0;
  virtual const TunableUnsignedParameterInterface* GetUnsignedParameter(const char* name) const = 0;
  virtual TunableUnsignedParameterInterface* GetUnsignedParameter(uint64_t index) = 0;
  virtual const TunableUnsignedParameterInterface* GetUnsignedParameter(uint64_t index) const = 0;
  virtual TunableEnumerationInterface* GetEnumeration(const char* name) = 0;
  virtual const TunableEnumerationInterface* GetEnumeration(const char* name) const = 0;
  virtual TunableEnumerationInterface* GetEnumeration(uint64_t index) = 0;
  virtual const TunableEnumerationInterface* GetEnumeration(uint64_t index) const = 0;
  virtual TunableSignedParameterInterface* GetSignedParameter(const char* name) = 0;
  virtual const TunableSignedParameterInterface* GetSignedParameter(const char* name) const = 0;
  virtual TunableSignedParameterInterface* GetSignedParameter(uint64_t index) = 0;
  virtual const TunableSignedParameterInterface* GetSignedParameter(uint64_t index) const = 0;

  virtual uint64_t GetModuleCount() const = 0;
  virtual uint64_t GetArrayParameterCount() const = 0;
  virtual uint64_t GetParameterCount() const = 0;
  virtual uint64_t GetUnsignedParameterCount() const = 0;
  virtual uint64_t GetEnumerationCount() const = 0;
  virtual uint64_t GetSignedParameterCount() const = 0;
};

struct TunableEnumerationMember {
  const char* name;  // points at the key inside the enumeration's members
  uint32_t number;
};

class TunableEnumerationInterface : public Serializable {
 public:
  virtual const char* GetDefaultValue() const = 0;
  virtual const char* GetValue() const = 0;
  virtual int SetValueByNumber(uint32_t number) = 0;
  virtual int SetValue(const char* member_name) = 0;
  virtual uint32_t GetMemberCount() const = 0;
  virtual uint32_t GetMembers(TunableEnumerationMember* out, uint32_t capacity) const = 0;
};

// A numeric parameter whose value is held as a float.
class TunableParameterInterface : public Serializable {
 public:
  virtual float GetMinValue() const = 0;
  virtual float GetMaxValue() const = 0;
  virtual float GetDefaultValue() const = 0;
  virtual float GetStep() const = 0;
  virtual uint8_t GetFlag() const = 0;
  virtual uint32_t GetRepresentation() const = 0;
  virtual uint32_t GetFractionBits() const = 0;
  virtual float GetValue() const = 0;
  virtual void SetValue(float value) = 0;
};

// Each visit returns 0 to go on, 1 to stop.
class TunableVisitor {
 public:
  virtual int EnterModule(TunableInterface& module) = 0;
  virtual int LeaveModule(TunableInterface& module) = 0;
  virtual int VisitOtherNode(Serializable& node) = 0;
  virtual int VisitRawNode(Serializable& node) = 0;
  virtual int VisitUnsignedParameter(TunableUnsignedParameterInterface& item) = 0;
  virtual int VisitArrayParameter(TunableArrayParameterInterface& item) = 0;
  virtual int VisitEnumeration(TunableEnumerationInterface& enumeration) = 0;
  virtual int VisitParameter(TunableParameterInterface& parameter) = 0;
  virtual ~TunableVisitor() = default;
};

// Name and attributes of a node.
template <typename I>
class SerializableBase : public I {
 public:
  explicit SerializableBase(std::string name) : name_(std::move(name)) {}
  ~SerializableBase() override = default;

  const char* GetName() const override { return name_.c_str(); }

  int GetAttribute(const char* key, const char** value) const override {
    if (key == nullptr) {
      if (value != nullptr) *value = nullptr;
      return 3;
    }
    const auto it = attributes_.find(key);
    if (value != nullptr) *value = it == attributes_.end() ? nullptr : it->second.c_str();
    return it == attributes_.end() ? 3 : 0;
  }

  int SetAttribute(const char* key, const char* value) override {
    if (key == nullptr) return 1;
    if (value == nullptr) {
      attributes_.erase(key);
    } else {
      attributes_[key] = value;
    }
    return 0;
  }

 private:
  std::string name_;
  std::map<std::string, std::string> attributes_;
};

class TunableModule : public SerializableBase<TunableInterface> {
 public:
  TunableModule(int8_t tag, std::string type_name, std::string name, std::string switch_text);
  ~TunableModule() override;

  void Release() override;
  uint64_t GetSize() const override;
  // A null buffer gives 1 (and, for Deserialize, sets the failed flag).
  int Serialize(uint8_t* buffer, uint64_t size) const override;
  int Deserialize(const uint8_t* buffer, uint64_t size) override;
  int Accept(TunableVisitor& visitor) override;

  const char* GetTypeName() const override { return type_name_.c_str(); }
  int8_t GetModuleTag() const override { return tag_; }
  void ResetToDefaults() override;
  uint32_t HasDeserializationFailed() const override { return deserialization_failed_; }
  void SetSwitch(int16_t mode) override;
  int GetSwitch() override;
  const char* GetSwitchString() override;
  void SetSwitchString(const char* text) override;  // null is ignored

  TunableInterface* GetModule(const char* name) override;
  const TunableInterface* GetModule(const char* name) const override;
  TunableInterface* GetModule(uint64_t index) override;
  const TunableInterface* GetModule(uint64_t index) const override;
  TunableArrayParameterInterface* GetArrayParameter(const char* name) override;
  const TunableArrayParameterInterface* GetArrayParameter(const char* name) const override;
  TunableArrayParameterInterface* GetArrayParameter(uint64_t index) override;
  const TunableArrayParameterInterface* GetArrayParameter(uint64_t index) const override;
  TunableParameterInterface* GetParameter(const char* name) override;
  const TunableParameterInterface* GetParameter(const char* name) const override;
  TunableParameterInterface* GetParameter(uint64_t index) override;
  const TunableParameterInterface* GetParameter(uint64_t index) const override;
  TunableUnsignedParameterInterface* GetUnsignedParameter(const char* name) override;
  const TunableUnsignedParameterInterface* GetUnsignedParameter(const char* name) const override;
  TunableUnsignedParameterInterface* GetUnsignedParameter(uint64_t index) override;
  const TunableUnsignedParameterInterface* GetUnsignedParameter(uint64_t index) const override;
  TunableEnumerationInterface* GetEnumeration(const char* name) override;
  const TunableEnumerationInterface* GetEnumeration(const char* name) const override;
  TunableEnumerationInterface* GetEnumeration(uint64_t index) override;
  const TunableEnumerationInterface* GetEnumeration(uint64_t index) const override;
  TunableSignedParameterInterface* GetSignedParameter(const char* name) override;
  const TunableSignedParameterInterface* GetSignedParameter(const char* name) const override;
  TunableSignedParameterInterface* GetSignedParameter(uint64_t index) override;
  const TunableSignedParameterInterface* GetSignedParameter(uint64_t index) const override;

  uint64_t GetModuleCount() const override { return modules_.size(); }
  uint64_t GetArrayParameterCount() const override { return array_parameters_.size(); }
  uint64_t GetParameterCount() const override { return parameters_.size(); }
  uint64_t GetUnsignedParameterCount() const override { return unsigned_parameters_.size(); }
  uint64_t GetEnumerationCount() const override { return enumerations_.size(); }
  uint64_t GetSignedParameterCount() const override { return signed_parameters_.size(); }

  // The module takes ownership; a null node is ignored. Used while a concrete
  // module builds itself.
  void AddModule(TunableInterface* module);
  void AddEnumeration(TunableEnumerationInterface* enumeration);
  void AddParameter(TunableParameterInterface* parameter);

 private:
  template <typename T>
  void Adopt(std::vector<T*>* list, T* node);
  // Walks the sub-modules: a "SwitchParam" one gives its switch to this
  // module (always, or when this switch is "default" with push_down) or takes
  // this module's switch; reset also resets every sub-module. Without such a
  // sub-module "default" becomes "on".
  void TakeSwitchFromSubModules(bool push_down, bool reset);

  uint32_t deserialization_failed_ = 0;
  std::string switch_;
  int8_t tag_;
  std::string type_name_;
  std::vector<TunableInterface*> modules_;
  std::vector<TunableArrayParameterInterface*> array_parameters_;
  std::vector<TunableParameterInterface*> parameters_;
  std::vector<TunableUnsignedParameterInterface*> unsigned_parameters_;
  std::vector<TunableEnumerationInterface*> enumerations_;
  std::vector<TunableSignedParameterInterface*> signed_parameters_;
  std::vector<Serializable*> children_;  // owning, in insertion order
};

class TunableEnumeration : public SerializableBase<TunableEnumerationInterface> {
 public:
  TunableEnumeration(std::string name, std::string default_value);

  // Adds or renumbers a member; 1 for a null name.
  int AddMember(const char* name, uint32_t number);

  void Release() override;
  uint64_t GetSize() const override { return 2; }
  int Serialize(uint8_t* buffer, uint64_t size) const override;
  int Deserialize(const uint8_t* buffer, uint64_t size) override;
  int Accept(TunableVisitor& visitor) override;

  const char* GetDefaultValue() const override { return default_value_.c_str(); }
  const char* GetValue() const override { return value_.c_str(); }
  int SetValueByNumber(uint32_t number) override;
  int SetValue(const char* member_name) override;
  uint32_t GetMemberCount() const override { return static_cast<uint32_t>(members_.size()); }
  uint32_t GetMembers(TunableEnumerationMember* out, uint32_t capacity) const override;

 private:
  std::map<std::string, uint32_t> members_;
  std::string value_;
  std::string default_value_;
};

// A numeric parameter serialised as the 16-bit type T. Representation 1 is
// fixed point with the given fraction bits; 0 and 2 are integers.
template <typename T>
class TunableParameter : public SerializableBase<TunableParameterInterface> {
  static_assert(sizeof(T) == 2, "serialised as 16 bits");

 public:
  TunableParameter(std::string name, float min_value, float max_value, float default_value,
                   float step, uint8_t flag, uint32_t representation, uint32_t fraction_bits);

  void Release() override;
  uint64_t GetSize() const override { return 2; }
  // NaN and infinities give 1, as does a value beyond 32 bits in the integer
  // representations; the fixed-point one clamps such a value.
  int Serialize(uint8_t* buffer, uint64_t size) const override;
  int Deserialize(const uint8_t* buffer, uint64_t size) override;
  int Accept(TunableVisitor& visitor) override;

  float GetMinValue() const override { return min_value_; }
  float GetMaxValue() const override { return max_value_; }
  float GetDefaultValue() const override { return default_value_; }
  float GetStep() const override { return step_; }
  uint8_t GetFlag() const override { return flag_; }
  uint32_t GetRepresentation() const override { return representation_; }
  uint32_t GetFractionBits() const override { return fraction_bits_; }
  float GetValue() const override { return value_; }
  void SetValue(float value) override { value_ = value; }

 private:
  float min_value_;
  float max_value_;
  float default_value_;
  float step_;
  uint8_t flag_;
  uint32_t representation_;
  uint32_t fraction_bits_;
  float value_ = 0.0f;
};

extern template class TunableParameter<short>;

}  // namespace tunable
