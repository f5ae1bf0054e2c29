// UTF-8 validation for texts read back from storage and from payloads.
#pragma once

#include <cstddef>
#include <string_view>

namespace trov_journal {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and code points above U+10FFFF
// are not well formed). Requires i < s.size().
size_t utf8_sequence_at(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

}  // namespace trov_journal
