// Sets the global C++ locale, for one scope, to one with a decimal comma and
// '.' digit grouping of single digits, so that any stream that does not pin
// its locale writes "3.2.7.6.7" for 32767 and "0,5" for 0.5.
#pragma once

#include <locale>
#include <string>

class ScopedCommaLocale {
 public:
  ScopedCommaLocale()
      : previous_(std::locale::global(std::locale(std::locale::classic(), new CommaPunct))) {}
  ~ScopedCommaLocale() { std::locale::global(previous_); }
  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

 private:
  class CommaPunct : public std::numpunct<char> {
   protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\1"; }
  };

  std::locale previous_;
};
