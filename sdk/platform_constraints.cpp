#include "sdk/platform_constraints.h"

#include <sstream>

#include "common/sdk_logger.h"
#include "sdk/value_conversion.h"

namespace {
constexpr const char* kParseFunction = "PlatformConstraints::ParsePlatformConstraintsString";
constexpr uint64_t kMaxConstraintValue = 2147483647;
}  // namespace

void SplitKeepEmpty(const std::string& text, char delimiter, std::vector<std::string>* out) {
  out->clear();
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) out->push_back(piece);
}

bool PlatformConstraints::ParsePlatformConstraintsString(const char* text,
                                                         std::map<std::string, uint32_t>* out) {
  if (text == nullptr || *text == '\0' || out == nullptr) {
    SDK_LOG(kLogError, kLogSession, kParseFunction, "Constraints value is null or empty!");
    return false;
  }
  std::string cleaned;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\r' && *p != '\n') cleaned.push_back(*p);
  }
  std::vector<std::string> pieces;
  SplitKeepEmpty(cleaned, ';', &pieces);
  std::vector<std::string> parts;
  for (const std::string& piece : pieces) {
    SplitKeepEmpty(piece, '=', &parts);
    if (parts.size() != 2) {
      SDK_LOG(kLogError, kLogSession, kParseFunction, "Given constraint is incorrect: '%s' from '%s'",
              piece.c_str(), cleaned.c_str());
      return false;
    }
    const int64_t value = ConvertStringToInt64(parts[1].c_str());
    if (static_cast<uint64_t>(value) > kMaxConstraintValue) {
      SDK_LOG(kLogError, kLogSession, kParseFunction,
              "Platform constratint element is out of range defined by int32_max or negative!");
      return false;
    }
    (*out)[parts[0]] = static_cast<uint32_t>(value);
  }
  return true;
}

bool PlatformConstraints::AssignPlatformConstraints(const std::map<std::string, uint32_t>& parsed,
                                                    std::unique_ptr<PlatformConstraints>& out) {
  for (const char* name : {"pms", "kpmc", "mps", "kpmp"}) {
    if (parsed.count(name) == 0) {
      SDK_LOG(kLogError, kLogSdk, "PlatformConstraints::AssignPlatformConstraints",
              "The constraint is missing: '%s'", name);
      return false;
    }
  }
  std::unique_ptr<PlatformConstraints> constraints(new PlatformConstraints());
  constraints->pms = parsed.at("pms");
  constraints->kpmc = parsed.at("kpmc");
  constraints->mps = parsed.at("mps");
  out = std::move(constraints);
  return true;
}
