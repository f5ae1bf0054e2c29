/*
 * Wraps a Json value in a two-entry MessagePack map of schema tag and payload, and unwraps it
 * again, for step payloads and cache payloads. encode_envelope writes the map header and both
 * entries itself through msgpack::encode. decode_envelope drives a msgpack::Reader piece by piece
 * and accepts a map in any key order or a two-element array. Step reading falls back to reading
 * the bytes as one plain value when they are not a step envelope, and fails on leftover bytes;
 * cache reading requires the cache schema and does not look past the envelope.
 */
#include "trov_journal/payload.h"

#include "trov_core_api/utf8.h"
#include "trov_journal/detail/msgpack.h"

namespace trov_journal {

using trov_core_api::unexpected;

trov_core_api::Result<Bytes, std::string> encode_envelope(std::string_view schema,
                                                          const Json& payload) {
  // The envelope is written by hand rather than as a Json object so the entry
  // order is fixed by the format, not by the keys' sort order (which happens to
  // agree today).
  Bytes out;
  // 0x82 is the map header for two entries: the schema pair and the payload pair written below. On
  // any failure the partial buffer is dropped.
  out.push_back(0x82);
  if (auto r = msgpack::encode(Json("schema"), out); !r) return unexpected(std::move(r).error());
  if (auto r = msgpack::encode(Json(std::string(schema)), out); !r) {
    return unexpected(std::move(r).error());
  }
  if (auto r = msgpack::encode(Json("payload"), out); !r) return unexpected(std::move(r).error());
  if (auto r = msgpack::encode(payload, out); !r) return unexpected(std::move(r).error());
  return out;
}

trov_core_api::Result<PayloadEnvelope, std::string> decode_envelope(
    std::span<const uint8_t> bytes, size_t* consumed) {
  msgpack::Reader reader(bytes);
  // Runs in a destructor so consumed receives the reader's offset on every return. After an error,
  // that offset is where reading stopped.
  struct Report {
    msgpack::Reader& r;
    size_t* out;
    ~Report() {
      if (out != nullptr) *out = r.offset();
    }
  } report{reader, consumed};
  auto header = reader.read_container_header();
  if (!header) return unexpected(std::move(header).error());

  if (header->kind == msgpack::Reader::Container::Array) {
    if (header->count != 2) {
      return unexpected("envelope array has " + std::to_string(header->count) +
                        " elements, expected 2");
    }
    auto schema = reader.read_string();
    if (!schema) return unexpected("envelope schema: " + std::move(schema).error());
    // Depth 1 because the envelope itself is the outermost container.
    auto payload = reader.read_value(1);
    if (!payload) return unexpected(std::move(payload).error());
    return PayloadEnvelope{std::move(schema).value(), std::move(payload).value()};
  }

  std::optional<std::string> schema;
  std::optional<Json> payload;
  for (uint32_t i = 0; i < header->count; ++i) {
    // Keys are read with read_string, so a non-string key fails here with the "envelope key:"
    // prefix.
    auto key = reader.read_string();
    if (!key) return unexpected("envelope key: " + std::move(key).error());
    if (*key == "schema") {
      if (schema) return unexpected(std::string("duplicate envelope key \"schema\""));
      auto s = reader.read_string();
      if (!s) return unexpected("envelope schema: " + std::move(s).error());
      schema = std::move(s).value();
    } else if (*key == "payload") {
      if (payload) return unexpected(std::string("duplicate envelope key \"payload\""));
      auto v = reader.read_value(1);
      if (!v) return unexpected(std::move(v).error());
      payload = std::move(v).value();
    } else {
      // Skipped, but read like any value so that the entries after it are found.
      auto v = reader.read_value(1);
      if (!v) return unexpected(std::move(v).error());
    }
  }
  if (!schema) return unexpected(std::string("envelope key \"schema\" is missing"));
  if (!payload) return unexpected(std::string("envelope key \"payload\" is missing"));
  return PayloadEnvelope{std::move(*schema), std::move(*payload)};
}

trov_core_api::Result<Bytes, std::string> encode_payload(const Json& value) {
  return encode_envelope(kStepPayloadSchema, value);
}

namespace {

// Picks the singular for one byte: 1 gives "1 byte follows", 3 gives "3 bytes follow".
std::string trailing_bytes(size_t extra) {
  return std::to_string(extra) + (extra == 1 ? " byte follows" : " bytes follow") +
         " the stored value (the payload is damaged)";
}

}  // namespace

trov_core_api::Result<Json, std::string> read_step_payload(std::span<const uint8_t> bytes) {
  size_t used = 0;
  // Falls back to a plain read when the envelope read fails or carries another schema, and the
  // envelope's own error text is then dropped. A step envelope that reads cleanly but leaves bytes
  // over does not fall back.
  if (auto env = decode_envelope(bytes, &used); env && env->schema == kStepPayloadSchema) {
    // For example, 10 bytes of which the envelope used 8 give "2 bytes follow the stored value
    // (the payload is damaged)".
    if (used != bytes.size()) return unexpected(trailing_bytes(bytes.size() - used));
    return std::move(env->payload);
  }
  msgpack::Reader reader(bytes);
  // A cache envelope lands here and comes back as the whole map, with its schema and payload keys.
  auto plain = reader.read_value(0);
  if (!plain) return unexpected("not a readable payload: " + std::move(plain).error());
  if (reader.offset() != bytes.size()) return unexpected(trailing_bytes(bytes.size() - reader.offset()));
  return std::move(plain).value();
}

std::optional<Json> decode_payload(std::span<const uint8_t> bytes) {
  auto value = read_step_payload(bytes);
  // The reason for the failure is discarded; callers learn only that the payload is damaged.
  if (!value) return std::nullopt;
  return std::move(value).value();
}

trov_core_api::Result<Bytes, std::string> encode_cache_payload(const Json& value) {
  return encode_envelope(kCachePayloadSchema, value);
}

trov_core_api::Result<Json, std::string> decode_cache_payload(std::span<const uint8_t> bytes) {
  // Unlike step payloads, bytes after the envelope are not checked and there is no plain-value
  // fallback.
  auto env = decode_envelope(bytes);
  if (!env) return unexpected("messagepack decode failed: " + std::move(env).error());
  if (env->schema != kCachePayloadSchema) {
    return unexpected("unrecognized cache payload schema " +
                      trov_core_api::utf8::quote(env->schema, trov_core_api::utf8::Quoting::Stored));
  }
  return std::move(env->payload);
}

}  // namespace trov_journal
