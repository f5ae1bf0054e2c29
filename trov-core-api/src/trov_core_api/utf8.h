// The few pieces of UTF-8 handling the value grammars need: white space as Unicode
// defines it (literals are trimmed and split on it) and the quoted form in which
// messages show a literal back to the user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trov_core_api::utf8 {

// Decodes the code point at s[i]. Returns its length in bytes (at least 1) and
// stores the code point; a malformed sequence yields U+FFFD with length 1, so a
// scan always makes progress.
size_t decode(std::string_view s, size_t i, char32_t& cp);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The literal in double quotes as a reader would need to type it: backslash and
// quote escaped, \t \r \n \0 for those controls, \u{hex} for other characters that
// do not print, printable non-ASCII text unchanged.
std::string quote(std::string_view s);

// Number of code points (a malformed byte counts as one).
size_t count_chars(std::string_view s);

}  // namespace trov_core_api::utf8
