// The two schema-tagged payload formats stored in the journal.
//
// Both are a MessagePack map of exactly two entries, written in this order: the
// key "schema" with the format's tag, then the key "payload" with the value (see
// msgpack.h for how a value is written). So every step payload begins with the
// 29 bytes
//   82 a6 "schema" ac "trov.step/v1" a7 "payload"
// and every cache payload with the 30 bytes
//   82 a6 "schema" ad "trov.cache/v1" a7 "payload".
//
// Readers also accept the envelope as a map holding the two keys in any order
// (other keys are skipped; a missing or repeated key fails) or as a two-element
// array [schema, payload]. The envelope is the outermost container, so the value
// inside it may be nested at most 1023 levels deep.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "trov_core_api/json.h"
#include "trov_core_api/result.h"
#include "trov_journal/types.h"

namespace trov_journal {

using trov_core_api::Json;

inline constexpr std::string_view kStepPayloadSchema = "trov.step/v1";
inline constexpr std::string_view kCachePayloadSchema = "trov.cache/v1";

struct PayloadEnvelope {
  std::string schema;
  Json payload;
};

trov_core_api::Result<Bytes, std::string> encode_envelope(std::string_view schema,
                                                          const Json& payload);

// Reads the envelope at the start of `bytes`; the schema must be a string. The
// error is the reader's text. `consumed`, when given, receives how many bytes the
// read took (bytes after the envelope are left unread).
trov_core_api::Result<PayloadEnvelope, std::string> decode_envelope(
    std::span<const uint8_t> bytes, size_t* consumed = nullptr);

// A step value as "trov.step/v1" bytes.
trov_core_api::Result<Bytes, std::string> encode_payload(const Json& value);

// A step value back from stored bytes, strictly: the payload of a "trov.step/v1"
// envelope that fills the bytes exactly; otherwise the bytes read as exactly one
// plain value (a value written without an envelope, or an envelope under another
// tag, comes back whole). Bytes left over after either, or bytes that are
// neither, are a damaged payload: the error says how.
trov_core_api::Result<Json, std::string> read_step_payload(std::span<const uint8_t> bytes);

// read_step_payload, absent when the payload is damaged.
std::optional<Json> decode_payload(std::span<const uint8_t> bytes);

// A cached response value as "trov.cache/v1" bytes.
trov_core_api::Result<Bytes, std::string> encode_cache_payload(const Json& value);

// The cached value, or why the entry cannot be used:
// "messagepack decode failed: {reader error}" or
// "unrecognized cache payload schema {schema as a quoted string}".
trov_core_api::Result<Json, std::string> decode_cache_payload(std::span<const uint8_t> bytes);

}  // namespace trov_journal
