// Constraints of a target platform, given as text attribute 19: pairs
// name=value separated by ';' (blanks, CR and LF ignored). Four names are
// required; three values are kept; nothing reads them afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class PlatformConstraints {
 public:
  uint32_t pms = 0;
  uint32_t kpmc = 0;
  uint32_t mps = 0;

  // Fills out with the pairs of the text. False (with an ERR line) for a null
  // or empty text, a piece that is not one name=value, or a value outside
  // 0 .. 2147483647; entries before the failing piece stay in out. An
  // unreadable value throws std::invalid_argument from ConvertStringToInt64.
  static bool ParsePlatformConstraintsString(const char* text, std::map<std::string, uint32_t>* out);

  // Requires "pms", "kpmc", "mps" and "kpmp"; on success replaces out with a
  // new record, else leaves it as it was.
  static bool AssignPlatformConstraints(const std::map<std::string, uint32_t>& parsed,
                                        std::unique_ptr<PlatformConstraints>& out);
};

// Pieces between delimiters as std::getline yields them: empty pieces inside
// and at the start are kept, a delimiter at the very end adds none, an empty
// text gives none. out is cleared first.
void SplitKeepEmpty(const std::string& text, char delimiter, std::vector<std::string>* out);
