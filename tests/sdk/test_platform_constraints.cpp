#include "sdk/platform_constraints.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"
#include "tests/support/trace_capture.h"

namespace {

using test_support::HasLineEnding;

TEST(SplitKeepEmpty, PiecesAsGetlineYieldsThem) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a;", {"a"}},
      {";a", {"", "a"}},
      {"a;;b", {"a", "", "b"}},
      {";", {""}},
      {"a;b;;", {"a", "b", ""}},
  };
  std::vector<std::string> out = {"stale"};
  for (const Case& c : cases) {
    SplitKeepEmpty(c.text, ';', &out);
    EXPECT_EQ(out, c.pieces) << c.text;
  }
}

class PlatformConstraintsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::EnsureSdkTraceProviderRegistered(); }

  // Attribute 19 refused: the record keeps what it had; the lines are returned.
  std::vector<std::string> Refuse(const char* text, const std::string& error) {
    const PlatformConstraints* before = config_.platform_constraints.get();
    capture_.TakeTexts();
    try {
      handler_.SetAttribute(kAttrPlatformConstraints, text);
      ADD_FAILURE() << "accepted " << (text ? text : "(null)");
    } catch (const grv::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
    EXPECT_EQ(config_.platform_constraints.get(), before);
    return capture_.TakeTexts();
  }

  test_support::TraceCapture capture_;
  SdkConfiguration config_;
  SdkConfigurationHandler handler_{&config_};
};

TEST_F(PlatformConstraintsTest, AcceptedTexts) {
  struct Case {
    const char* text;
    uint32_t pms, kpmc, mps;
  };
  const Case cases[] = {
      {"pms=1;kpmc=2;mps=3;kpmp=4", 1, 2, 3},
      {"pms = 1 ;kpmc=2;mps=3;kpmp=4;", 1, 2, 3},
      {"pms=1\r\n;kpmc=2;\nmps=3;kpmp=4", 1, 2, 3},
      {"pms=0x7FFFFFFF;kpmc=010;mps=0;kpmp=4", 0x7FFFFFFF, 8, 0},
      {"pms=1=;kpmc=2;mps=3;kpmp=4", 1, 2, 3},
      {"pms=1;kpmc=2;mps=3;kpmp=4;xyz=5", 1, 2, 3},
      {"pms=1;kpmc=2;mps=3;kpmp=4;pms=9", 9, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    handler_.SetAttribute(kAttrPlatformConstraints, c.text);
    ASSERT_NE(config_.platform_constraints, nullptr);
    EXPECT_EQ(config_.platform_constraints->pms, c.pms);
    EXPECT_EQ(config_.platform_constraints->kpmc, c.kpmc);
    EXPECT_EQ(config_.platform_constraints->mps, c.mps);
  }
  EXPECT_TRUE(capture_.TakeTexts().empty());
}

TEST_F(PlatformConstraintsTest, RefusedTextsKeepThePreviousRecord) {
  handler_.SetAttribute(kAttrPlatformConstraints, "pms=7;kpmc=8;mps=9;kpmp=1");
  const std::string format = "Incorrect format of Dremar constraints string";
  const std::string range = "] Platform constratint element is out of range defined by int32_max or negative!\n";
  struct Case {
    const char* text;
    std::string error;
    std::string line;
  };
  const Case cases[] = {
      {nullptr, format, "] Constraints value is null or empty!\n"},
      {"", format, "] Constraints value is null or empty!\n"},
      {"pms=1;kpmc=2;mps=3", format, "] The constraint is missing: 'kpmp'\n"},
      {"a=1", format, "] The constraint is missing: 'pms'\n"},
      {"   ", format, "] The constraint is missing: 'pms'\n"},
      {"pms=1;;kpmc=2", format, "] Given constraint is incorrect: '' from 'pms=1;;kpmc=2'\n"},
      {"pms;kpmc=2", format, "] Given constraint is incorrect: 'pms' from 'pms;kpmc=2'\n"},
      {"pms=1=2", format, "] Given constraint is incorrect: 'pms=1=2' from 'pms=1=2'\n"},
      {"pms =", format, "] Given constraint is incorrect: 'pms=' from 'pms='\n"},
      {"pms=2147483648;kpmc=2;mps=3;kpmp=4", format, range},
      {"pms=-1;kpmc=2;mps=3;kpmp=4", format, range},
      {"pms=1x;kpmc=2;mps=3;kpmp=4", "Invalid argument passed to set attribute method!",
       "] Invalid argument passed to set attribute method(pms=1x;kpmc=2;mps=3;kpmp=4) Message: Incorrect value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    const std::vector<std::string> lines = Refuse(c.text, c.error);
    EXPECT_TRUE(HasLineEnding(lines, c.line)) << (lines.empty() ? "" : lines.front());
    EXPECT_EQ(config_.platform_constraints->pms, 7u);
  }
}

TEST_F(PlatformConstraintsTest, ParserAndAssignerDirectly) {
  std::map<std::string, uint32_t> parsed;
  EXPECT_TRUE(PlatformConstraints::ParsePlatformConstraintsString(" \r\n", &parsed));
  EXPECT_TRUE(parsed.empty());
  // Entries before a failing piece stay in the map.
  EXPECT_FALSE(PlatformConstraints::ParsePlatformConstraintsString("pms=1;kpmc=2;bad", &parsed));
  EXPECT_EQ(parsed.size(), 2u);
  const std::vector<std::string> lines = capture_.TakeTexts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERR] [SESS] [PlatformConstraints::ParsePlatformConstraintsString] "), std::string::npos)
      << lines[0];
  EXPECT_THROW(PlatformConstraints::ParsePlatformConstraintsString("pms=0x", &parsed), std::invalid_argument);

  std::unique_ptr<PlatformConstraints> record;
  EXPECT_FALSE(PlatformConstraints::AssignPlatformConstraints(parsed, record));
  EXPECT_EQ(record, nullptr);
  const std::vector<std::string> missing = capture_.TakeTexts();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("[ERR] [SDK ] [PlatformConstraints::AssignPlatformConstraints] The constraint is missing: 'mps'\n"),
            std::string::npos)
      << missing[0];
  parsed["mps"] = 3;
  parsed["kpmp"] = 4;
  EXPECT_TRUE(PlatformConstraints::AssignPlatformConstraints(parsed, record));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->mps, 3u);
}

}  // namespace
