// MessagePack over the JSON value, with the byte layout the journal's payloads
// publish: other processes and tools read these bytes.
//
// Writing: null as nil; booleans; integers in the shortest form (non-negative
// values always in the unsigned forms, negative values in the signed ones); every
// other number as float 64; strings, arrays and maps with the shortest headers;
// map entries in ascending byte order of their keys (the Json object's own order).
//
// Reading: nil, booleans, every integer form, float 32 and float 64, strings,
// arrays and maps with string keys. bin and ext values, non-string keys, strings
// that are not UTF-8, and containers nested more than kMaxDepth levels fail the
// read. Bytes after the first complete value are ignored. A repeated map key keeps
// its last value. Integers within the signed 64-bit range read as signed, larger
// ones as unsigned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "trov_core_api/json.h"
#include "trov_core_api/result.h"
#include "trov_journal/types.h"

namespace trov_journal::msgpack {

using trov_core_api::Json;

// The outermost container read is level 1; a container at level kMaxDepth + 1 is
// refused.
inline constexpr size_t kMaxDepth = 1024;

// Appends the encoding of `value` to `out`. Fails (leaving `out` partly written)
// only for values MessagePack payloads cannot hold: binary or discarded values,
// and strings or containers longer than 2^32 - 1.
trov_core_api::Status<std::string> encode(const Json& value, Bytes& out);
trov_core_api::Result<Bytes, std::string> encode(const Json& value);

// Reads the first complete value of `bytes`. The error says what failed and at
// which byte offset.
trov_core_api::Result<Json, std::string> decode(std::span<const uint8_t> bytes);

// A cursor over MessagePack bytes, for readers that look inside a container
// before deciding how to read it (the payload envelopes).
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  enum class Container { Map, Array };
  struct Header {
    Container kind;
    uint32_t count;
  };

  // When the next value is a map or an array, consumes its header; otherwise
  // consumes nothing and fails.
  trov_core_api::Result<Header, std::string> read_container_header();

  // Reads one string; any other value fails.
  trov_core_api::Result<std::string, std::string> read_string();

  // Reads one complete value enclosed by `depth` containers.
  trov_core_api::Result<Json, std::string> read_value(size_t depth);

  size_t offset() const { return pos_; }

 private:
  bool have(size_t n) const { return bytes_.size() - pos_ >= n; }
  uint64_t take_be(size_t n);  // requires have(n)
  trov_core_api::Result<uint64_t, std::string> read_length(size_t n);
  trov_core_api::Result<std::string, std::string> read_str_body(size_t start, uint64_t len);
  std::string end_of_input() const;

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace trov_journal::msgpack
