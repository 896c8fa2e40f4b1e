#include "Conversions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "Exception.h"
#include "TestSupport.h"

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

TEST(AnsiConversion, ShowsUtf8BytesAsTheirAnsiCharacters) {
  // The UTF-8 bytes of "é" read as ANSI are "Ã©".
  EXPECT_EQ(AnsiBytesToString({0xC3, 0xA9}), "\xC3\x83\xC2\xA9");
  EXPECT_EQ(AnsiBytesToString({0x80, 0x9F}), "\xE2\x82\xAC\xC5\xB8");  // € Ÿ
  // Undefined bytes of the page keep their own code point.
  EXPECT_EQ(AnsiBytesToString({0x81, 0x9D}), "\xC2\x81\xC2\x9D");
  EXPECT_EQ(AnsiBytesToString({}), "");
}

TEST(AnsiConversion, EncodesWhatThePageHasAndQuestionMarksTheRest) {
  EXPECT_EQ(StringToAnsiBytes("A\xE2\x82\xAC\xC3\xBC\xC2\x81"), (TqelBytes{'A', 0x80, 0xFC, 0x81}));
  // U+0080 is not in the page (0x80 is the euro sign); CJK is not either.
  EXPECT_EQ(StringToAnsiBytes("\xC2\x80\xE6\x97\xA5"), (TqelBytes{'?', '?'}));
  for (int b = 0; b < 256; ++b) {
    const TqelBytes one{static_cast<std::uint8_t>(b)};
    EXPECT_EQ(StringToAnsiBytes(AnsiBytesToString(one)), one) << "byte " << b;
  }
}

using test::Bytes;

// Switches LC_CTYPE for one test and puts the old one back.
class LocaleCodeset : public ::testing::Test {
 protected:
  void Use(const char* locale) { ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale; }
  void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  std::string saved_ = std::setlocale(LC_CTYPE, nullptr);
};

TEST_F(LocaleCodeset, Utf8ShowsWellFormedSequencesAndEveryOtherByteAsWindows1252) {
  Use("C.UTF-8");
  const struct {
    TqelBytes bytes;
    const char* shown;
  } cases[] = {
      {Bytes("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"), "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {{0xE9, 'x'}, "\xC3\xA9x"},                           // a Windows-1252 é
      {{'a', 0xC3}, "a\xC3\x83"},                           // cut off at the end
      {{0xC0, 0xAF}, "\xC3\x80\xC2\xAF"},                  // overlong "/" is two bytes, not "/"
      {{0xED, 0xA0, 0x80}, "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // a surrogate
      {{0x80, 0x81, 0x9F}, "\xE2\x82\xAC\xC2\x81\xC5\xB8"},  // € , undefined 0x81, Ÿ
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(SystemBytesToString(c.bytes), c.shown);
  }
}

TEST_F(LocaleCodeset, AnyOtherCodesetShowsAllBytesAsWindows1252) {
  Use("C");
  EXPECT_EQ(SystemBytesToString(Bytes("h\xC3\xA9")), "h\xC3\x83\xC2\xA9");
}

TEST(Utf8Conversion, RoundTripsAndEmptyGivesEmpty) {
  const std::string text = "h\xC3\xA9llo \xE2\x82\xAC";
  const TqelBytes bytes = StringToUTF8Bytes(text);
  EXPECT_EQ(bytes.size(), text.size());
  EXPECT_EQ(bytes[1], 0xC3);
  EXPECT_EQ(UTF8BytesToString(bytes), text);
  EXPECT_TRUE(StringToUTF8Bytes("").empty());
  EXPECT_EQ(UTF8BytesToString({}), "");
}

TEST(RawString, OneCharacterPerByte) {
  // 0x41, 0xFF: two characters, the second with code 255 (UTF-8 C3 BF).
  EXPECT_EQ(BytesToRawString({0x41, 0xFF}), "A\xC3\xBF");
  TqelBytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  EXPECT_EQ(RawStringToBytes(BytesToRawString(all)), all);
  // Characters above 255 cannot be one byte.
  EXPECT_EQ(RawStringToBytes("a\xE2\x82\xAC"), (TqelBytes{'a', '?'}));
}

TEST(RawString, MalformedUtf8NeverSmugglesAnAsciiByte) {
  struct Case {
    const char* text;
    TqelBytes expected;
  };
  const Case cases[] = {
      {"\xC0\xAF", {'?', '?'}},              // overlong "/"
      {"\xE0\x80\xAF", {'?', '?', '?'}},     // overlong "/", three bytes
      {"\xC3", {'?'}},                       // truncated
      {"\xED\xA0\x80", {'?', '?', '?'}},     // UTF-16 surrogate
      {"\xF4\x90\x80\x80", {'?', '?', '?', '?'}},  // above U+10FFFF
      {"\xFF" "A", {'?', 'A'}},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStringToBytes(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace qel
