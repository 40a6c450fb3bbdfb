#include "sdk/tunable_node_dumper.h"

#include <cstdint>
#include <locale>
#include <sstream>
#include <utility>

namespace tunable {
namespace helpers {

namespace {

const char* NameOf(const Serializable& node) {
  const char* name = node.GetName();
  return name != nullptr ? name : "";
}

// Writes one line into text: the prefix, ':' name ':', then what write adds,
// then a line feed. The stream uses the classic locale so that the host's
// global locale cannot change the digits or the decimal point.
template <typename Write>
int AppendLine(const std::string& prefix, const Serializable& node, Write write,
               std::string* text) {
  try {
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << prefix << ':' << NameOf(node) << ':';
    write(line);
    line << '\n';
    text->append(line.str());
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace

int TunableNodeDumper::EnterModule(TunableInterface& module) {
  try {
    std::string entered = prefix_ + ":" + NameOf(module);
    prefix_stack_.push_back(prefix_);
    prefix_ = std::move(entered);
    return 0;
  } catch (...) {
    return 1;
  }
}

int TunableNodeDumper::LeaveModule(TunableInterface&) {
  if (prefix_stack_.empty()) return 1;
  prefix_ = std::move(prefix_stack_.back());
  prefix_stack_.pop_back();
  return 0;
}

int TunableNodeDumper::VisitOtherNode(Serializable&) { return 0; }

int TunableNodeDumper::VisitRawNode(Serializable& node) { return VisitSerializedNumber(node); }

int TunableNodeDumper::VisitEnumeration(TunableEnumerationInterface& enumeration) {
  return VisitSerializedNumber(enumeration);
}

// The node's 16-bit serialised number; a node that fails to serialise (an
// enumeration without a value) leaves it 0.
int TunableNodeDumper::VisitSerializedNumber(const Serializable& node) {
  uint8_t bytes[2] = {0, 0};
  (void)node.Serialize(bytes, sizeof bytes);
  const unsigned number = static_cast<unsigned>(bytes[0] | (bytes[1] << 8));
  return AppendLine(prefix_, node, [number](std::ostream& line) { line << number; }, &text_);
}

int TunableNodeDumper::VisitParameter(TunableParameterInterface& parameter) {
  const float value = parameter.GetValue();
  return AppendLine(prefix_, parameter, [value](std::ostream& line) { line << value; }, &text_);
}

int TunableNodeDumper::VisitUnsignedParameter(TunableUnsignedParameterInterface& item) {
  const uint32_t value = item.GetValue();
  return AppendLine(prefix_, item, [value](std::ostream& line) { line << value; }, &text_);
}

int TunableNodeDumper::VisitArrayParameter(TunableArrayParameterInterface& item) {
  return AppendLine(
      prefix_, item,
      [&item](std::ostream& line) {
        if (item.IsLengthImplicit() == 0) line << item.GetLength();
        const float* values = item.GetValues();
        if (values == nullptr) return;
        const uint32_t count = item.GetElementCount();
        for (uint32_t i = 0; i < count; ++i) line << ' ' << values[i];
      },
      &text_);
}

}  // namespace helpers
}  // namespace tunable
