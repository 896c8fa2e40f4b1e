// Helpers: freeing, GUID text, Base64, ticks. (Text and byte conversions: test_Conversions.cpp.)
#include "qelBase_Helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qel {
namespace {

// Exercises the helper functions one test at a time, with no state shared between tests, so they
// can run in any order. The Base64 and text-search tests walk a table and print the input of a
// failing row, so a new case is one more row. The freeing test uses a probe object whose
// destructor looks back at the pointer that owned it.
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
  // Lengths one to six cover both paddings. "f" is 66 hex, bits 011001 10; filled with zeros that
  // is 25 and 32, so "Zg" and two "=". The literals are UTF-8 in both modes, and the flag only
  // chooses which bytes get encoded.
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
  // A set drops duplicates, so 50 entries after 50 calls prove that no two were equal.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string guid = NewGuid();
    EXPECT_EQ(guid.size(), 32u) << guid;
    EXPECT_TRUE(std::all_of(guid.begin(), guid.end(), upperHex)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(MoveBytes, CopiesOnlyAPositiveCount) {
  const std::uint8_t source[] = {1, 2, 3, 4};
  // The 9s are markers: one that survives shows its byte was not written. Counts 0 and -5 must
  // leave them, and a count of 3 must stop before the fourth.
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
  // Equality is allowed because both calls can fall within the same tick.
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
  // The pointer exists first, because the probe needs its address, and it must outlive the probe,
  // whose destructor reads it.
  ref = std::make_unique<WatchesItsReference>(&ref, &sawNull);
  FreeObject(ref);
  EXPECT_TRUE(sawNull);
  EXPECT_EQ(ref, nullptr);
  FreeObject(ref);  // nothing held: nothing happens

  // Cleared so that the second half cannot pass on the first half's result.
  sawNull = false;
  ref = std::make_unique<WatchesItsReference>(&ref, &sawNull);
  FreeObjectSafe(ref);
  EXPECT_TRUE(sawNull);
  EXPECT_EQ(ref, nullptr);
}

TEST(Format, FormatsLikePrintf) {
  EXPECT_EQ(Format("List index out of bounds (%d)", -3), "List index out of bounds (-3)");
  EXPECT_EQ(Format("%s", ""), "");
  // A long argument shows that the result is not cut to a short buffer.
  EXPECT_EQ(Format("%s", std::string(300, 'x').c_str()).size(), 300u);
}

}  // namespace
}  // namespace qel
