// Walks a tunable tree and writes one line per leaf: the path of module
// names, each after a ':', then ':' name ':' value and a line feed. An
// enumeration is written as its member number (0 when it has none).
#pragma once

#include <string>
#include <vector>

#include "sdk/tunable.h"

namespace tunable {
namespace helpers {

class TunableNodeDumper : public TunableVisitor {
 public:
  TunableNodeDumper() = default;
  ~TunableNodeDumper() override = default;

  const std::string& GetText() const { return text_; }

  // Each returns 0 to go on, 1 on failure (memory exhaustion; a line is
  // appended whole or not at all, and LeaveModule with nothing entered).
  int EnterModule(TunableInterface& module) override;
  int LeaveModule(TunableInterface& module) override;
  int VisitOtherNode(Serializable& node) override;
  int VisitRawNode(Serializable& node) override;
  int VisitUnsignedParameter(TunableUnsignedParameterInterface& item) override;
  int VisitArrayParameter(TunableArrayParameterInterface& item) override;
  int VisitEnumeration(TunableEnumerationInterface& enumeration) override;
  int VisitParameter(TunableParameterInterface& parameter) override;

 private:
  int VisitSerializedNumber(const Serializable& node);

  std::vector<std::string> prefix_stack_;
  std::string prefix_;
  std::string text_;
};

}  // namespace helpers
}  // namespace tunable
