// Target keys: which key an outbound request belongs to, and how an outbound key
// ("POST api.example/batch/*", "files.example:8443", "api.example") is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trov_core_api {

// An outbound target key, parsed: [METHOD ' '] host [':' port] ['/' path].
struct OutboundPattern {
  std::string key;  // exactly as written in the policy; the result of a match
  std::optional<std::string> method;
  std::string host;  // non-empty; may contain '*'
  std::optional<uint16_t> port;
  std::optional<std::string> path;  // begins with '/'

  // Ranking and matching data.
  std::string host_lower;
  size_t wildcards = 0;  // '*' characters in the whole key
  size_t literals = 0;   // characters of the whole key that are not '*'

  bool operator==(const OutboundPattern&) const = default;
};

// Absent when `key` is not an outbound pattern (empty host, or a host part that
// begins with ':').
std::optional<OutboundPattern> parse_outbound_key(std::string_view key);

// An outbound key with no wildcard, method, port or path: a plain host name.
bool is_bare_host_key(std::string_view key);

// "llm:{provider}" when requests to `host` (matched exactly as given) belong to a
// known LLM provider, whatever the policy says; else nothing.
std::optional<std::string> llm_target_of_host(std::string_view host);

// Keys beginning "py:", "ts:", "rs:", "llm:", "tool:" or "mcp:" name targets that
// are not outbound HTTP: they are never bare hosts or patterns.
bool has_reserved_prefix(std::string_view key);

// "*" matches any run of bytes (the empty one included); every other byte matches
// itself. The whole text must match.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace trov_core_api
