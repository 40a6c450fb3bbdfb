/*
 * Pins the message texts of the SDK's exceptions, and checks that an internal error carries a
 * numeric code and which standard exception branch a type belongs to.
 */
#include "sdk/sdk_errors.h"

#include <gtest/gtest.h>

TEST(SdkErrors, FixedMessagesAndCarriedCode) {
  EXPECT_STREQ(grv::incorrect_size().what(), "Size of given array is incorrect");
  EXPECT_STREQ(grv::not_configured().what(), "No model set");
  EXPECT_STREQ(grv::constraints_exceeded().what(),
               "Constraints set on currently performed process have been exceeded");
  EXPECT_STREQ(grv::runtime_exception().what(),
               "Unable to get reference to processing delay provider object (nullptr returned)");
  grv::internal_error e("Wrong record", 15);
  // The assertions read the copy, so both text and code must survive copy construction.
  grv::internal_error copy = e;
  EXPECT_STREQ(copy.what(), "Wrong record");
  EXPECT_EQ(copy.code(), 15u);
  // The family sorts into the two standard branches the guarded frame relies on.
  EXPECT_NE(dynamic_cast<const std::logic_error*>(&copy), nullptr);
  grv::sdk_unrecoverable_error fatal(std::string("gone"));
  EXPECT_NE(dynamic_cast<const std::runtime_error*>(&fatal), nullptr);
}
