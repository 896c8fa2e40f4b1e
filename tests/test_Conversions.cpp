#include "Conversions.h"

#include <gtest/gtest.h>

#include "Exception.h"

namespace qel {
namespace {

TEST(StrToInt, AcceptsIntegerTexts) {
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"5430", 5430},           {"0", 0},
      {"-17", -17},             {"+8", 8},
      {"  42", 42},             {"$1F", 31},
      {"0x1f", 31},             {"-$10", -16},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToInt(c.text), c.value);
  }
}

TEST(StrToInt, RejectsOtherTextsWithTheConversionError) {
  for (const char* text : {"5430x", "", " ", "-", "$", "0x", "12 ", "1.5", "2147483648",
                           "-2147483649", "99999999999999999999", "x5430", "--1"}) {
    SCOPED_TRACE(text);
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace qel
