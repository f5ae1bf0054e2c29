// UTF-8 handling, in one place for every library: decoding and validation, white
// space as Unicode defines it (literals are trimmed and split on it), and the
// quoted forms in which messages show a text back to the user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trov_core_api::utf8 {

// Decodes the code point at s[i]. Returns its length in bytes (at least 1) and
// stores the code point; a malformed sequence yields U+FFFD with length 1, so a
// scan always makes progress.
size_t decode(std::string_view s, size_t i, char32_t& cp);

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and code points above U+10FFFF
// are not well formed). Requires i < s.size().
size_t sequence_at(std::string_view s, size_t i);

// Whether `s` is well-formed UTF-8 throughout.
bool is_valid(std::string_view s);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// What `quote` shows escaped. Both escape backslash and quote, show \t \r \n \0
// for those controls and \u{hex} (lower-case, no leading zeros) for the other
// ASCII controls and DEL.
enum class Quoting {
  // A literal as a reader would need to type it: every other character that does
  // not print as \u{hex} too, printable non-ASCII text unchanged, and a byte that
  // is not part of valid UTF-8 as U+FFFD.
  Literal,
  // A stored text byte for byte: every other well-formed character verbatim, and a
  // byte that is not part of valid UTF-8 as \xNN.
  Stored,
};

// `s` in double quotes, escaped as `how` says.
std::string quote(std::string_view s, Quoting how = Quoting::Literal);

// Number of code points (a malformed byte counts as one).
size_t count_chars(std::string_view s);

}  // namespace trov_core_api::utf8
