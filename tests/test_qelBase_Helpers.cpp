// Helpers: freeing, GUID text, Base64, text and byte conversions, ticks.
#include "qelBase_Helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qel {
namespace {

struct Base64Case {
  const char* text;
  bool utf8;
  const char* expected;
};

TEST(EncodeBase64, EncodesTheChosenBytes) {
  struct Case {
    const char* text;
    bool utf8;
    const char* expected;
  };
  const Case cases[] = {
      // The peer identifier of 127.0.0.1 port 5430.
      {"127.0.0.1:5430", false, "MTI3LjAuMC4xOjU0MzA="},
      {"127.0.0.1:5430", true, "MTI3LjAuMC4xOjU0MzA="},
      {"", false, ""}, {"f", true, "Zg=="}, {"fo", true, "Zm8="}, {"foo", true, "Zm9v"},
      {"foob", true, "Zm9vYg=="}, {"fooba", true, "Zm9vYmE="}, {"foobar", true, "Zm9vYmFy"},
      // "é": UTF-8 C3 A9, ANSI E9. "€": UTF-8 E2 82 AC, ANSI 80.
      {"\xC3\xA9", true, "w6k="}, {"\xC3\xA9", false, "6Q=="},
      {"\xE2\x82\xAC", true, "4oKs"}, {"\xE2\x82\xAC", false, "gA=="},
      // ANSI FF FF FF reaches the last alphabet character.
      {"\xC3\xBF\xC3\xBF\xC3\xBF", false, "////"},
      // A character the code page lacks becomes "?".
      {"\xE6\x97\xA5", false, "Pw=="},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeBase64(c.text, c.utf8), c.expected) << '"' << c.text << "\" utf8=" << c.utf8;
}

TEST(NewGuid, Gives32UpperCaseHexDigitsAndDiffersEachCall) {
  auto upperHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string guid = NewGuid();
    EXPECT_EQ(guid.size(), 32u) << guid;
    EXPECT_TRUE(std::all_of(guid.begin(), guid.end(), upperHex)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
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

TEST(MoveBytes, CopiesOnlyAPositiveCount) {
  const std::uint8_t source[] = {1, 2, 3, 4};
  std::uint8_t destination[] = {9, 9, 9, 9};
  MoveBytes(source, destination, 0);
  MoveBytes(source, destination, -5);
  EXPECT_EQ(destination[0], 9);
  MoveBytes(source, destination, 3);
  EXPECT_EQ(destination[0], 1);
  EXPECT_EQ(destination[2], 3);
  EXPECT_EQ(destination[3], 9);
}

TEST(ContainsText, IgnoresCase) {
  struct Case {
    const char* text;
    const char* part;
    bool expected;
  };
  const Case cases[] = {{"::1", ":", true},          {"fe80::1%eth0", ":", true},
                        {"127.0.0.1", ":", false},   {"Hello World", "WORLD", true},
                        {"Hello", "hellox", false},  {"ABC", "b", true}};
  for (const auto& c : cases) EXPECT_EQ(ContainsText(c.text, c.part), c.expected) << c.text;
}

TEST(Ticks, MonotonicAndDiffCountsForward) {
  const std::uint64_t a = TickCount();
  const std::uint64_t b = TickCount();
  EXPECT_LE(a, b);
  EXPECT_EQ(TickDiff(1000, 1250), 250u);
  EXPECT_EQ(TickDiff(7, 7), 0u);
  EXPECT_EQ(TickDiff(1250, 1000), 0u);  // never a huge value for a stale "later"
}

struct WatchesItsReference {
  explicit WatchesItsReference(std::unique_ptr<WatchesItsReference>* ref, bool* sawNull)
      : ref_(ref), sawNull_(sawNull) {}
  ~WatchesItsReference() { *sawNull_ = (*ref_ == nullptr); }
  std::unique_ptr<WatchesItsReference>* ref_;
  bool* sawNull_;
};

TEST(FreeObject, ClearsTheReferenceBeforeFreeing) {
  bool sawNull = false;
  std::unique_ptr<WatchesItsReference> ref;
  ref = std::make_unique<WatchesItsReference>(&ref, &sawNull);
  FreeObject(ref);
  EXPECT_TRUE(sawNull);
  EXPECT_EQ(ref, nullptr);
  FreeObject(ref);  // nothing held: nothing happens

  sawNull = false;
  ref = std::make_unique<WatchesItsReference>(&ref, &sawNull);
  FreeObjectSafe(ref);
  EXPECT_TRUE(sawNull);
  EXPECT_EQ(ref, nullptr);
}

TEST(Format, FormatsLikePrintf) {
  EXPECT_EQ(Format("List index out of bounds (%d)", -3), "List index out of bounds (-3)");
  EXPECT_EQ(Format("%s", ""), "");
  EXPECT_EQ(Format("%s", std::string(300, 'x').c_str()).size(), 300u);
}

}  // namespace
}  // namespace qel
