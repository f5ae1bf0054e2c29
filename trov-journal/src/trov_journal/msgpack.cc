/*
 * Encodes Json values as MessagePack bytes and reads them back with Reader, which walks a byte
 * span through one position that every read advances. The encoder picks the smallest integer,
 * string and container form that holds each value and writes every float in 64 bits. It fails on
 * strings or containers longer than 32 bits can count and on binary or discarded values. The
 * reader turns each MessagePack value into Json and refuses bin and ext types, non-string map
 * keys, invalid UTF-8 and nesting at kMaxDepth. read_container_header and read_string can also be
 * called on their own to read a container piece by piece.
 */
#include "trov_journal/detail/msgpack.h"

#include <bit>
#include <cstdio>
#include <limits>

#include "trov_core_api/utf8.h"

namespace trov_journal::msgpack {

using trov_core_api::Ok;
using trov_core_api::unexpected;

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Appends the low n bytes of v, most significant first: put_be(out, 0x1234, 2) appends 0x12 then
// 0x34. Bytes of v above the low n are dropped, which lets put_signed write just the tail of a
// two's-complement value.
void put_be(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Picks the smallest form that holds v. 0..127 is the value byte itself, 200 becomes 0xcc 0xc8,
// and 300 becomes 0xcd 0x01 0x2c.
void put_unsigned(Bytes& out, uint64_t v) {
  if (v <= 0x7f) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out.push_back(0xcc);
    put_be(out, v, 1);
  } else if (v <= 0xffff) {
    out.push_back(0xcd);
    put_be(out, v, 2);
  } else if (v <= kU32Max) {
    out.push_back(0xce);
    put_be(out, v, 4);
  } else {
    out.push_back(0xcf);
    put_be(out, v, 8);
  }
}

// Non-negative values take the unsigned forms, so 5 is written the same whether it came signed or
// unsigned. A negative value keeps the low bytes of its two's-complement bits: -1 is the single
// byte 0xff, -100 is 0xd0 0x9c, and -200 falls below the int8 range and becomes 0xd1 0xff 0x38.
void put_signed(Bytes& out, int64_t v) {
  if (v >= 0) return put_unsigned(out, static_cast<uint64_t>(v));
  auto bits = static_cast<uint64_t>(v);
  if (v >= -32) {
    out.push_back(static_cast<uint8_t>(bits));  // negative fixint: 0xe0..0xff
  } else if (v >= std::numeric_limits<int8_t>::min()) {
    out.push_back(0xd0);
    put_be(out, bits, 1);
  } else if (v >= std::numeric_limits<int16_t>::min()) {
    out.push_back(0xd1);
    put_be(out, bits, 2);
  } else if (v >= std::numeric_limits<int32_t>::min()) {
    out.push_back(0xd2);
    put_be(out, bits, 4);
  } else {
    out.push_back(0xd3);
    put_be(out, bits, 8);
  }
}

// Writes the length header, then the raw bytes. The length counts bytes, not characters, so a
// 5-byte string gets the header 0xa5. An over-long string fails before anything is appended.
trov_core_api::Status<std::string> put_str(Bytes& out, const std::string& s) {
  uint64_t n = s.size();
  if (n <= 31) {
    out.push_back(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(0xd9);
    put_be(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(0xda);
    put_be(out, n, 2);
  } else if (n <= kU32Max) {
    out.push_back(0xdb);
    put_be(out, n, 4);
  } else {
    return unexpected(std::string("string of ") + std::to_string(n) +
                      " bytes is too long for MessagePack");
  }
  out.insert(out.end(), s.begin(), s.end());
  return Ok{};
}

// Serves both arrays and maps, which differ only in their three type bytes. There is no 8-bit
// length form, so 16 elements go straight to c16 with two length bytes (0xdc 0x00 0x10 for an
// array). Fails before appending when n exceeds 32 bits.
trov_core_api::Status<std::string> put_container_header(Bytes& out, uint64_t n, uint8_t fix,
                                                        uint8_t c16, uint8_t c32) {
  if (n <= 15) {
    out.push_back(static_cast<uint8_t>(fix | n));
  } else if (n <= 0xffff) {
    out.push_back(c16);
    put_be(out, n, 2);
  } else if (n <= kU32Max) {
    out.push_back(c32);
    put_be(out, n, 4);
  } else {
    return unexpected(std::string("container of ") + std::to_string(n) +
                      " entries is too long for MessagePack");
  }
  return Ok{};
}

std::string at(size_t offset) { return " at offset " + std::to_string(offset); }

// Formats a byte as four characters such as 0x0a for error texts; the eight-byte buffer holds them
// plus the terminator.
std::string hex_byte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

}  // namespace

// Appends value's encoding to out, recursing into arrays and objects. On failure out keeps
// whatever was appended before the error, such as a container header already written.
trov_core_api::Status<std::string> encode(const Json& value, Bytes& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out.push_back(0xc0);
      return Ok{};
    case Json::value_t::boolean:
      out.push_back(value.get<bool>() ? 0xc3 : 0xc2);
      return Ok{};
    case Json::value_t::number_integer:
      put_signed(out, value.get<int64_t>());
      return Ok{};
    case Json::value_t::number_unsigned:
      put_unsigned(out, value.get<uint64_t>());
      return Ok{};
    case Json::value_t::number_float:
      // Every float uses the 64-bit form, so a value decoded from a 32-bit float is written back
      // in eight bytes.
      out.push_back(0xcb);
      put_be(out, std::bit_cast<uint64_t>(value.get<double>()), 8);
      return Ok{};
    case Json::value_t::string:
      return put_str(out, value.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (auto r = put_container_header(out, value.size(), 0x90, 0xdc, 0xdd); !r) return r;
      for (const auto& v : value) {
        if (auto r = encode(v, out); !r) return r;
      }
      return Ok{};
    }
    case Json::value_t::object: {
      if (auto r = put_container_header(out, value.size(), 0x80, 0xde, 0xdf); !r) return r;
      // The object is a std::map keyed by std::string, whose order is the byte
      // order of the keys: exactly the order the format requires.
      for (const auto& [k, v] : value.items()) {
        if (auto r = put_str(out, k); !r) return r;
        if (auto r = encode(v, out); !r) return r;
      }
      return Ok{};
    }
    case Json::value_t::binary:
      return unexpected(std::string("binary values cannot be written as a payload"));
    case Json::value_t::discarded:
      return unexpected(std::string("a discarded value cannot be written as a payload"));
  }
  return unexpected(std::string("unknown value type"));
}

// Encodes into a fresh buffer, so the caller never sees the partial output of a failed encode.
trov_core_api::Result<Bytes, std::string> encode(const Json& value) {
  Bytes out;
  if (auto r = encode(value, out); !r) return unexpected(std::move(r).error());
  return out;
}

// Reads only the first value, at depth 0. Bytes after it are not examined, so a caller that needs
// the span filled exactly must compare the reader's offset itself.
trov_core_api::Result<Json, std::string> decode(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  return reader.read_value(0);
}

// ---- Reader ----

uint64_t Reader::take_be(size_t n) {
  // Big-endian read with no bounds check; every caller checks have(n) first, directly or through
  // read_length. The bytes 0x01 0x02 give 0x0102.
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += n;
  return v;
}

std::string Reader::end_of_input() const {
  // Cites the end of the input rather than where the value began, since the end is where reading
  // ran out.
  return "unexpected end of input" + at(bytes_.size());
}

trov_core_api::Result<uint64_t, std::string> Reader::read_length(size_t n) {
  if (!have(n)) return unexpected(end_of_input());
  return take_be(n);
}

trov_core_api::Result<std::string, std::string> Reader::read_str_body(size_t start,
                                                                      uint64_t len) {
  // The remaining byte count is compared with the 64-bit length, so a declared length beyond the
  // input is refused before the string is built.
  if (bytes_.size() - pos_ < len) return unexpected(end_of_input());
  std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<size_t>(len));
  pos_ += static_cast<size_t>(len);
  // The error cites start, the string's header byte, while pos_ has already moved past the body.
  if (!trov_core_api::utf8::is_valid(s)) return unexpected("string" + at(start) + " is not valid UTF-8");
  return s;
}

trov_core_api::Result<Reader::Header, std::string> Reader::read_container_header() {
  if (!have(1)) return unexpected(end_of_input());
  // Kept so that a failed length read can move pos_ back to the type byte; an unrecognised type
  // byte never advances pos_ at all.
  size_t start = pos_;
  uint8_t b = bytes_[pos_];
  size_t len_bytes = 0;
  Header h{Container::Map, 0};
  if (b >= 0x80 && b <= 0x8f) {
    h = {Container::Map, static_cast<uint32_t>(b & 0x0f)};
  } else if (b >= 0x90 && b <= 0x9f) {
    h = {Container::Array, static_cast<uint32_t>(b & 0x0f)};
  } else if (b == 0xdc || b == 0xdd) {
    h.kind = Container::Array;
    len_bytes = b == 0xdc ? 2 : 4;
  } else if (b == 0xde || b == 0xdf) {
    h.kind = Container::Map;
    len_bytes = b == 0xde ? 2 : 4;
  } else {
    return unexpected("expected a map or an array" + at(start) + ", found " + hex_byte(b));
  }
  ++pos_;
  if (len_bytes != 0) {
    auto n = read_length(len_bytes);
    if (!n) {
      pos_ = start;
      return unexpected(std::move(n).error());
    }
    // At most four length bytes were read, so the count fits in 32 bits.
    h.count = static_cast<uint32_t>(*n);
  }
  return h;
}

trov_core_api::Result<std::string, std::string> Reader::read_string() {
  if (!have(1)) return unexpected(end_of_input());
  size_t start = pos_;
  uint8_t b = bytes_[pos_++];
  uint64_t len;
  if (b >= 0xa0 && b <= 0xbf) {
    len = b & 0x1f;
  } else if (b >= 0xd9 && b <= 0xdb) {
    // 0xd9, 0xda and 0xdb carry 1, 2 or 4 length bytes, that is 1 << 0, 1 << 1 and 1 << 2.
    auto n = read_length(size_t{1} << (b - 0xd9));
    if (!n) return unexpected(std::move(n).error());
    len = *n;
  } else {
    // Like read_container_header, leaves pos_ on the unrecognised byte.
    pos_ = start;
    return unexpected("expected a string" + at(start) + ", found " + hex_byte(b));
  }
  return read_str_body(start, len);
}

// Dispatches on the first byte. depth counts the containers around this value and is checked
// before a container's header is read, so deep nesting is refused without recursing further.
trov_core_api::Result<Json, std::string> Reader::read_value(size_t depth) {
  if (!have(1)) return unexpected(end_of_input());
  size_t start = pos_;
  uint8_t b = bytes_[pos_];

  if (b <= 0x7f) {
    ++pos_;
    return Json(static_cast<int64_t>(b));
  }
  // 0xe0..0xff read as int8_t give -32..-1; for example, 0xf0 becomes -16.
  if (b >= 0xe0) {
    ++pos_;
    return Json(static_cast<int64_t>(static_cast<int8_t>(b)));
  }
  if ((b >= 0xa0 && b <= 0xbf) || (b >= 0xd9 && b <= 0xdb)) {
    auto s = read_string();
    if (!s) return unexpected(std::move(s).error());
    return Json(std::move(s).value());
  }
  if ((b >= 0x80 && b <= 0x9f) || (b >= 0xdc && b <= 0xdf)) {
    if (depth >= kMaxDepth) {
      return unexpected("containers nested more than " + std::to_string(kMaxDepth) +
                        " levels deep" + at(start));
    }
    auto h = read_container_header();
    if (!h) return unexpected(std::move(h).error());
    // Every element takes at least one byte (a map entry two), so a count the
    // remaining input cannot hold is refused before anything is allocated for it.
    uint64_t min_bytes = uint64_t{h->count} * (h->kind == Container::Map ? 2 : 1);
    // For example, an array header claiming 0xffffffff elements with ten bytes left fails here
    // instead of reserving room for four billion elements.
    if (bytes_.size() - pos_ < min_bytes) return unexpected(end_of_input());
    if (h->kind == Container::Array) {
      Json arr = Json::array();
      arr.get_ref<Json::array_t&>().reserve(h->count);
      for (uint32_t i = 0; i < h->count; ++i) {
        auto v = read_value(depth + 1);
        if (!v) return v;
        arr.push_back(std::move(v).value());
      }
      return arr;
    }
    Json obj = Json::object();
    for (uint32_t i = 0; i < h->count; ++i) {
      size_t key_at = pos_;
      if (!have(1)) return unexpected(end_of_input());
      uint8_t kb = bytes_[pos_];
      // Checked before read_string so the error names the map key instead of reporting a generic
      // "expected a string".
      if (!((kb >= 0xa0 && kb <= 0xbf) || (kb >= 0xd9 && kb <= 0xdb))) {
        return unexpected("map key" + at(key_at) + " is not a string");
      }
      auto k = read_string();
      if (!k) return unexpected(std::move(k).error());
      auto v = read_value(depth + 1);
      if (!v) return v;
      // Assignment by key means a key that appears twice keeps its last value.
      obj[std::move(k).value()] = std::move(v).value();
    }
    return obj;
  }

  // Every remaining form is one type byte followed by its payload, so pos_ moves past that byte
  // first; start still points at it for error texts.
  ++pos_;
  switch (b) {
    case 0xc0: return Json(nullptr);
    case 0xc2: return Json(false);
    case 0xc3: return Json(true);
    case 0xca: {
      if (!have(4)) return unexpected(end_of_input());
      auto bits = static_cast<uint32_t>(take_be(4));
      // The 32-bit float is widened to double, which is the only floating type the Json value
      // holds here.
      return Json(static_cast<double>(std::bit_cast<float>(bits)));
    }
    case 0xcb: {
      if (!have(8)) return unexpected(end_of_input());
      return Json(std::bit_cast<double>(take_be(8)));
    }
    case 0xcc: case 0xcd: case 0xce: case 0xcf: {
      size_t n = size_t{1} << (b - 0xcc);
      if (!have(n)) return unexpected(end_of_input());
      uint64_t v = take_be(n);
      // Unsigned values that fit int64 come back as signed integers, so 0xcc 0xc8 decodes as the
      // signed 200; only values above the int64 maximum stay unsigned.
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Json(static_cast<int64_t>(v));
      }
      return Json(v);
    }
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
      size_t n = size_t{1} << (b - 0xd0);
      if (!have(n)) return unexpected(end_of_input());
      uint64_t raw = take_be(n);
      // Sign-extend from n bytes.
      unsigned shift = static_cast<unsigned>(64 - 8 * n);
      auto v = static_cast<int64_t>(raw << shift) >> shift;
      return Json(v);
    }
    case 0xc4: case 0xc5: case 0xc6:
      return unexpected("bin value" + at(start) + " is not accepted");
    case 0xc7: case 0xc8: case 0xc9: case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
      return unexpected("ext value" + at(start) + " is not accepted");
    default:  // 0xc1, never used by MessagePack
      return unexpected("byte " + hex_byte(b) + at(start) + " does not begin a MessagePack value");
  }
}

}  // namespace trov_journal::msgpack
