#include "trov_core_api/detail/resolve.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "trov_core_api/policy.h"
#include "trov_core_api/utf8.h"

namespace trov_core_api {

namespace {

// Matched case-sensitively, and only when followed by a space. So "get h" keeps "get h" as its
// host, and a bare "GET" is a host too.
constexpr std::array<std::string_view, 7> kMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                                      "PATCH", "DELETE", "OPTIONS"};
// Keys with these prefixes name targets directly. resolve_target never treats them as outbound
// patterns or bare hosts.
constexpr std::array<std::string_view, 6> kReservedPrefixes = {"py:",  "ts:",   "rs:",
                                                               "llm:", "tool:", "mcp:"};

// Regional AI-platform endpoints are "{region}-aiplatform.googleapis.com".
constexpr std::string_view kRegionalAiPlatformSuffix = "-aiplatform.googleapis.com";
constexpr std::string_view kRegionalAiPlatformProvider = "google-genai";

// substr clamps at the end of `s`, so a prefix longer than `s` simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Only A to Z change. Other bytes, including UTF-8 ones, pass through, so non-ASCII hosts still
// compare case-sensitively.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Orders patterns from most to least specific.
bool more_specific(const OutboundPattern& a, const OutboundPattern& b) {
  if (a.wildcards != b.wildcards) return a.wildcards < b.wildcards;
  if (a.literals != b.literals) return a.literals > b.literals;
  if (a.method.has_value() != b.method.has_value()) return a.method.has_value();
  return a.key < b.key;
}

// Field by field, the first of `sources` (in precedence order) that sets it.
template <class T>
std::optional<T> first_set(const std::array<const TargetPolicy*, 3>& sources,
                           std::optional<T> TargetPolicy::*field) {
  // A null source is skipped. The returned optional is a copy of the first set field.
  for (const TargetPolicy* source : sources) {
    if (source && (source->*field).has_value()) return source->*field;
  }
  return std::nullopt;
}

}  // namespace

bool has_reserved_prefix(std::string_view key) {
  return std::any_of(kReservedPrefixes.begin(), kReservedPrefixes.end(),
                     [key](std::string_view p) { return starts_with(key, p); });
}

std::optional<OutboundPattern> parse_outbound_key(std::string_view key) {
  OutboundPattern pattern;
  pattern.key = std::string(key);
  std::string_view rest = key;
  for (std::string_view method : kMethods) {
    // The size check keeps rest[method.size()] in range. For "GET /v1", rest becomes "/v1", which
    // then has no host and is rejected below.
    if (rest.size() > method.size() && starts_with(rest, method) && rest[method.size()] == ' ') {
      pattern.method = std::string(method);
      rest.remove_prefix(method.size() + 1);
      break;
    }
  }
  std::string_view host_port = rest;
  // The path starts at the first '/' and keeps it: "h/a/b" gives host "h" and path "/a/b".
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    pattern.path = std::string(rest.substr(slash));
    host_port = rest.substr(0, slash);
  }
  // Keys with no host, such as "/v1" or "GET /v1", yield no pattern.
  if (host_port.empty()) return std::nullopt;

  pattern.host = std::string(host_port);
  // Only the last colon can separate a port.
  if (size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
    // A key like ":443" has nothing before the colon and is rejected.
    if (colon == 0) return std::nullopt;
    std::string_view digits = host_port.substr(colon + 1);
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return c >= '0' && c <= '9'; });
    uint16_t port = 0;
    if (all_digits) {
      // Parsing into uint16_t fails with an out-of-range error for "70000". The port is then left
      // unset and the colon stays in the host.
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        pattern.port = port;
        pattern.host = std::string(host_port.substr(0, colon));
      }
    }
    // Otherwise ("host:", "host:http", "host:70000") the colon is part of the host.
  }

  // Matching uses host_lower. `host` keeps its original case.
  pattern.host_lower = ascii_lower(pattern.host);
  pattern.wildcards = static_cast<size_t>(std::count(key.begin(), key.end(), '*'));
  pattern.literals = utf8::count_chars(key) - pattern.wildcards;
  return pattern;
}

// True for "api.x". False for "api.x:443", "GET api.x", "api.x/v1" and "*.x".
bool is_bare_host_key(std::string_view key) {
  if (key.find('*') != std::string_view::npos) return false;
  auto pattern = parse_outbound_key(key);
  return pattern && !pattern->method && !pattern->port && !pattern->path;
}

// '*' matches any run of characters, including an empty one. Every other pattern character must
// equal the text exactly. On a mismatch, only the last '*' is retried, one more character at a
// time. For "a*c" against "abcbc", the first "c" matches, the pattern then ends at text "b", the
// star absorbs up to index 3, and the final "c" completes the match.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos;  // position of the last '*' seen
  size_t resume = 0;                     // where the text resumes after that '*'
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      // Let the last '*' absorb one more character and try again after it.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped above, so "a*" matches "a".
  return p == pattern.size();
}

const std::vector<std::pair<std::string, std::string>>& Policy::known_llm_hosts() {
  // A function-local static is built once, on first use. Hosts are compared as written, without
  // case folding.
  static const std::vector<std::pair<std::string, std::string>> hosts = {
      {"api.openai.com", "openai"},
      {"api.anthropic.com", "anthropic"},
      {"generativelanguage.googleapis.com", "google-genai"},
      {"aiplatform.googleapis.com", "google-genai"},
  };
  return hosts;
}

ResolvedPolicy Policy::resolve(std::string_view name) const {
  std::array<const TargetPolicy*, 3> sources{};
  // The entry is looked up by the exact name.
  if (auto it = target.find(std::string(name)); it != target.end()) sources[0] = &it->second;
  // The llm default applies only to names beginning "llm:". Other names fall straight through to
  // the outbound default.
  if (starts_with(name, "llm:") && defaults.llm) sources[1] = &*defaults.llm;
  if (defaults.outbound) sources[2] = &*defaults.outbound;

  ResolvedPolicy out;
  // Each field is chosen independently. A target that sets only timeout still inherits retry, rate
  // and the rest from the defaults.
  out.timeout = first_set(sources, &TargetPolicy::timeout);
  out.retry = first_set(sources, &TargetPolicy::retry);
  out.breaker = first_set(sources, &TargetPolicy::breaker);
  out.rate = first_set(sources, &TargetPolicy::rate);
  out.cache = first_set(sources, &TargetPolicy::cache);
  out.idempotency = first_set(sources, &TargetPolicy::idempotency);
  out.poll = first_set(sources, &TargetPolicy::poll);
  return out;
}

// An exact host match yields "llm:" plus its provider. Any host ending in the regional suffix
// yields "llm:google-genai".
std::optional<std::string> llm_target_of_host(std::string_view host) {
  for (const auto& [llm_host, provider] : Policy::known_llm_hosts()) {
    if (host == llm_host) return "llm:" + provider;
  }
  if (ends_with(host, kRegionalAiPlatformSuffix)) {
    return "llm:" + std::string(kRegionalAiPlatformProvider);
  }
  return std::nullopt;
}

std::string Policy::resolve_target(std::optional<std::string_view> method, std::string_view host,
                                   std::optional<std::string_view> scheme,
                                   std::optional<uint16_t> port,
                                   std::optional<std::string_view> path) const {
  // 1. Known LLM hosts, matched exactly as given: they always resolve to their
  //    provider, even when the policy has a key of the same name.
  if (auto llm = llm_target_of_host(host)) return std::move(*llm);

  // 2. An exact bare-host key shadows every pattern for its host.
  if (!has_reserved_prefix(host) && is_bare_host_key(host) &&
      target.find(std::string(host)) != target.end()) {
    // Step 2 compares the host exactly as given, before any lower-casing.
    return std::string(host);
  }

  // 3. The most specific matching pattern.
  std::vector<OutboundPattern> patterns;
  for (const auto& entry : target) {
    const std::string& key = entry.first;
    // Bare-host keys are skipped here because step 2 already handled them for their own host.
    if (has_reserved_prefix(key) || is_bare_host_key(key)) continue;
    if (auto pattern = parse_outbound_key(key)) patterns.push_back(std::move(*pattern));
  }
  // Keys in `target` are distinct, so more_specific never ties. The first pattern that matches in
  // this order is therefore the most specific one.
  std::stable_sort(patterns.begin(), patterns.end(), more_specific);

  const std::string request_host = ascii_lower(host);
  // A request with no method counts as GET. It is upper-cased so it can be compared with the
  // upper-case methods taken from kMethods.
  const std::string request_method = method ? ascii_upper(*method) : std::string("GET");
  std::optional<uint16_t> request_port = port;
  // A port is inferred only when none was given, and only for "https" (443) and "http" (80). With
  // any other scheme it stays unset, and every pattern that names a port is then skipped.
  if (!request_port && scheme) {
    if (*scheme == "https") request_port = 443;
    if (*scheme == "http") request_port = 80;
  }
  const std::string_view request_path = (path && !path->empty()) ? *path : std::string_view("/");

  for (const OutboundPattern& p : patterns) {
    // Each part a pattern leaves out matches anything.
    if (p.method && *p.method != request_method) continue;
    if (!glob_match(p.host_lower, request_host)) continue;
    // This optional comparison also counts an unset request port as a mismatch.
    if (p.port && p.port != request_port) continue;
    if (p.path && !glob_match(*p.path, request_path)) continue;
    // The key itself is the target name, so its entry in `target` supplies the settings.
    return p.key;
  }

  // 4. The host itself, unchanged.
  return std::string(host);
}

}  // namespace trov_core_api
