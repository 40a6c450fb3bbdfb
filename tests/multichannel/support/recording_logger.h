// A host logger that keeps every line: its level, its format and the text
// printf makes of it, split into the function name, the line number and the
// message. A format that does not start with "%s:%d: \"" or end with a
// quotation mark fails the running test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/sorbik.h"

namespace mc_test {

struct LoggedLine {
  uint32_t level = 0;
  std::string format;
  std::string text;      // function:line: "message"
  std::string function;  // the first argument
  int line = 0;          // the second argument
  std::string message;   // the text between the quotation marks
};

// A line as a test expects it: level, function and message.
struct ExpectedLine {
  uint32_t level;
  std::string function;
  std::string message;
};

class RecordingLogger : public ISorbikLogger {
 public:
  void Log(uint32_t level, const char* format, ...) override __attribute__((format(printf, 3, 4)));

  const std::vector<LoggedLine>& lines() const { return lines_; }
  void Clear() { lines_.clear(); }

  // Level, function and message of every line, for comparing with a table.
  std::vector<ExpectedLine> Expected() const;
  // Messages only, at the given level (any level for 0).
  std::vector<std::string> Messages(uint32_t level = 0) const;

 private:
  std::vector<LoggedLine> lines_;
};

bool operator==(const ExpectedLine& a, const ExpectedLine& b);
// For gtest's messages.
void PrintTo(const ExpectedLine& line, std::ostream* out);

}  // namespace mc_test
