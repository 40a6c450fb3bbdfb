#include "tests/multichannel/support/recording_logger.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace mc_test {

namespace {

constexpr char kFormatPrefix[] = "%s:%d: \"";

__attribute__((format(printf, 1, 0))) std::string FormatText(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size < 0) return {};
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(size));
  return text;
}

}  // namespace

void RecordingLogger::Log(uint32_t level, const char* format, ...) {
  LoggedLine line;
  line.level = level;
  if (format == nullptr) {
    ADD_FAILURE() << "null format";
    lines_.push_back(line);
    return;
  }
  line.format = format;
  const size_t prefix = std::strlen(kFormatPrefix);
  const bool well_formed = line.format.compare(0, prefix, kFormatPrefix) == 0 &&
                           line.format.size() > prefix && line.format.back() == '"';
  EXPECT_TRUE(well_formed) << "format: " << line.format;
  va_list args;
  va_start(args, format);
  if (well_formed) {
    va_list copy;
    va_copy(copy, args);
    const char* function = va_arg(copy, const char*);
    line.function = function != nullptr ? function : "";
    line.line = va_arg(copy, int);
    va_end(copy);
  }
  line.text = FormatText(format, args);
  va_end(args);
  if (well_formed) {
    const std::string head = line.function + ":" + std::to_string(line.line) + ": \"";
    if (line.text.compare(0, head.size(), head) == 0 && line.text.size() > head.size()) {
      line.message = line.text.substr(head.size(), line.text.size() - head.size() - 1);
    }
  }
  lines_.push_back(std::move(line));
}

std::vector<ExpectedLine> RecordingLogger::Expected() const {
  std::vector<ExpectedLine> result;
  for (const LoggedLine& line : lines_) result.push_back({line.level, line.function, line.message});
  return result;
}

std::vector<std::string> RecordingLogger::Messages(uint32_t level) const {
  std::vector<std::string> result;
  for (const LoggedLine& line : lines_) {
    if (level == 0 || line.level == level) result.push_back(line.message);
  }
  return result;
}

bool operator==(const ExpectedLine& a, const ExpectedLine& b) {
  return a.level == b.level && a.function == b.function && a.message == b.message;
}

void PrintTo(const ExpectedLine& line, std::ostream* out) {
  *out << "{" << line.level << ", " << line.function << ", \"" << line.message << "\"}";
}

}  // namespace mc_test
