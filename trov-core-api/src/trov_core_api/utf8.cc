#include "trov_core_api/utf8.h"

#include <cstdio>

namespace trov_core_api::utf8 {

size_t decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

size_t sequence_at(std::string_view s, size_t i) {
  char32_t cp;
  const size_t n = decode(s, i, cp);
  // A malformed sequence decodes as one byte; a well-formed one-byte one is ASCII.
  return n == 1 && static_cast<unsigned char>(s[i]) >= 0x80 ? 0 : n;
}

bool is_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    size_t len = decode(s, begin, cp);
    if (!is_space(cp)) break;
    begin += len;
  }
  // Walk forward to find the end of the last non-space character: UTF-8 cannot be
  // decoded backwards without re-synchronising, and literals are short.
  size_t end = begin;
  size_t i = begin;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decode(s, i, cp);
    i += len;
    if (!is_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

namespace {

// Characters that have no visible form of their own: controls, separators other
// than the plain space, format characters, private use, surrogates' code points and
// the noncharacters. Unassigned code points are not tracked (they print as the
// replacement glyph in practice, which is visible enough).
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0x20) return true;
  if (is_space(cp)) return false;
  if (cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F ||
      cp == 0x890 || cp == 0x891 || cp == 0x8E2 || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
      (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
      (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
      cp == 0x110BD || cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F) ||
      (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 ||
      (cp >= 0xE0020 && cp <= 0xE007F)) {
    return false;
  }
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s, Quoting how) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const size_t len = decode(s, i, cp);
    const auto byte = static_cast<unsigned char>(s[i]);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (len == 1 && byte >= 0x80) {
          // Not part of valid UTF-8 (decoded as U+FFFD).
          if (how == Quoting::Stored) {
            std::snprintf(buf, sizeof buf, "\\x%02x", byte);
            out += buf;
          } else {
            out += "\xEF\xBF\xBD";
          }
        } else if (how == Quoting::Stored ? cp >= 0x20 && cp != 0x7F : is_printable(cp)) {
          out.append(s.substr(i, len));
        } else {
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    i += decode(s, i, cp);
  }
  return n;
}

}  // namespace trov_core_api::utf8
