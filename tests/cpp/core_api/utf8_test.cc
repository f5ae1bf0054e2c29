// One decoder serves every library: what it takes for well-formed UTF-8, and the
// two quoted forms messages show a text in.
#include "trov_core_api/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace trov_core_api::utf8 {
namespace {

TEST(Utf8Test, OnlyWellFormedSequencesAreValid) {
  struct Case {
    std::string in;
    size_t first;  // sequence_at(in, 0)
    bool valid;
  };
  const Case cases[] = {
      {"a", 1, true},
      {"\xc3\xa9", 2, true},
      {"\xef\xbf\xbd", 3, true},           // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", 4, true},       // U+10FFFF
      {"\xc0\x80", 0, false},              // overlong NUL
      {"\xe0\x9f\xbf", 0, false},          // overlong three bytes
      {"\xf0\x8f\xbf\xbf", 0, false},      // overlong four bytes
      {"\xed\xa0\x80", 0, false},          // a surrogate
      {"\xf4\x90\x80\x80", 0, false},      // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, false},
      {"\xe2\x82", 0, false},              // cut short
      {"\xe2\x28\xa1", 0, false},          // not a continuation byte
      {"\x80", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sequence_at(c.in, 0), c.first) << c.in;
    EXPECT_EQ(is_valid("ok " + c.in + " ok"), c.valid) << c.in;
  }
}

TEST(Utf8Test, QuotingEscapesWhatIsNotPlainTextEachWayItsReaderNeeds) {
  struct Case {
    std::string in;
    const char* literal;
    const char* stored;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")", R"("l1\nl2\r\t")"},
      {std::string("nul\0x", 5), R"("nul\0x")", R"("nul\0x")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\"", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      // Characters that do not print: escaped in a literal, kept in stored text.
      {"\xc2\x85\xe2\x80\x8b", R"("\u{85}\u{200b}")", "\"\xc2\x85\xe2\x80\x8b\""},
      // Bytes outside UTF-8: the replacement character, or each byte in hex.
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\"", R"("bad\xff\xc3")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.literal) << c.in;
    EXPECT_EQ(quote(c.in, Quoting::Stored), c.stored) << c.in;
  }
}

}  // namespace
}  // namespace trov_core_api::utf8
