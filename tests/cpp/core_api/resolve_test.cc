#include "trov_core_api/detail/resolve.h"

#include <gtest/gtest.h>

#include "trov_core_api/policy.h"
#include "trov_core_api/policy_reader.h"

namespace trov_core_api {
namespace {

Policy policy_with_targets(std::initializer_list<const char*> keys) {
  Policy p;
  for (const char* k : keys) p.target.emplace(k, TargetPolicy{});
  return p;
}

struct Request {
  std::optional<std::string_view> method;
  std::string_view host;
  std::optional<std::string_view> scheme;
  std::optional<uint16_t> port;
  std::optional<std::string_view> path;
  const char* expected;
};

void expect_targets(const Policy& p, std::initializer_list<Request> requests) {
  for (const auto& r : requests) {
    EXPECT_EQ(p.resolve_target(r.method, r.host, r.scheme, r.port, r.path), r.expected)
        << (r.method ? *r.method : "-") << " " << r.host << " "
        << (r.scheme ? *r.scheme : "-") << " " << (r.port ? std::to_string(*r.port) : "-") << " "
        << (r.path ? *r.path : "-");
  }
}

TEST(OutboundKeyTest, Parsing) {
  struct Case {
    const char* key;
    bool pattern;
    std::optional<std::string> method;
    std::string host;
    std::optional<uint16_t> port;
    std::optional<std::string> path;
    bool bare;
  };
  const Case cases[] = {
      {"api.example", true, {}, "api.example", {}, {}, true},
      {"API.Example", true, {}, "API.Example", {}, {}, true},
      {"*.example", true, {}, "*.example", {}, {}, false},
      {"GET api.example", true, "GET", "api.example", {}, {}, false},
      {"OPTIONS api.example", true, "OPTIONS", "api.example", {}, {}, false},
      {"get api.example", true, {}, "get api.example", {}, {}, true},  // methods are upper case
      {"GETapi.example", true, {}, "GETapi.example", {}, {}, true},
      {"api.example/x", true, {}, "api.example", {}, "/x", false},
      {"api.example:80", true, {}, "api.example", 80, {}, false},
      {"api.example:8443", true, {}, "api.example", 8443, {}, false},
      {"POST api.example:8443/batch/*", true, "POST", "api.example", 8443, "/batch/*", false},
      {"api.example:", true, {}, "api.example:", {}, {}, true},
      {"api.example:http", true, {}, "api.example:http", {}, {}, true},
      {"api.example:65536", true, {}, "api.example:65536", {}, {}, true},
      {"h:1:2", true, {}, "h:1", 2, {}, false},
      {"api.example/x:80", true, {}, "api.example", {}, "/x:80", false},
      {":8443", false, {}, "", {}, {}, false},
      {"/batch", false, {}, "", {}, {}, false},
      {"GET /batch", false, {}, "", {}, {}, false},
      {"GET ", false, {}, "", {}, {}, false},
      {"", false, {}, "", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto p = parse_outbound_key(c.key);
    EXPECT_EQ(is_bare_host_key(c.key), c.bare);
    ASSERT_EQ(p.has_value(), c.pattern);
    if (!p) continue;
    EXPECT_EQ(p->key, c.key);
    EXPECT_EQ(p->method, c.method);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->path, c.path);
  }
  auto p = parse_outbound_key("POST Api.Example/batch/*");
  EXPECT_EQ(p->host_lower, "api.example");
  EXPECT_EQ(p->wildcards, 1u);
  EXPECT_EQ(p->literals, 23u);
}

TEST(GlobTest, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},          {"*", "anything", true},   {"", "", true},
      {"", "a", false},         {"a", "a", true},          {"a", "ab", false},
      {"*.example", "api.example", true},                  {"*.example", "example", false},
      {"*.example", ".example", true},                     {"/batch/*", "/batch/", true},
      {"/batch/*", "/batch", false},                       {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcbc", true}, {"a*b*c", "acb", false},   {"a**", "a", true},
      {"*a", "baaa", true},     {"*ab", "aab", true},      {"?", "?", true},
      {"?", "x", false},        {"A", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // Backtracking stays linear-ish on a pathological input.
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*b", std::string(20000, 'a')));
}

TEST(ResolveTargetTest, WorkedExample) {
  Policy p = policy_with_targets({"*.example", "POST api.example/batch/*", "files.example:8443",
                                  "api.other"});
  expect_targets(p, {
      {"POST", "api.example", "https", {}, "/batch/run", "POST api.example/batch/*"},
      {"post", "API.EXAMPLE", "https", {}, "/batch/run", "POST api.example/batch/*"},
      {"GET", "api.example", "https", {}, "/batch/run", "*.example"},
      {{}, "api.example", "https", {}, "/batch/run", "*.example"},
      {"GET", "files.example", "https", {}, {}, "*.example"},
      {"GET", "files.example", "https", 8443, {}, "files.example:8443"},
      {"GET", "files.example", "ftp", {}, {}, "*.example"},  // no port: no port pattern
      {"GET", "api.other", "https", {}, "/", "api.other"},
      {"GET", "elsewhere.net", "https", {}, "/", "elsewhere.net"},
      {"GET", "ElseWhere.Net", {}, {}, {}, "ElseWhere.Net"},  // fallback keeps the host as given
  });

  // A bare-host key shadows every pattern for its own host.
  p.target.emplace("api.example", TargetPolicy{});
  expect_targets(p, {
      {"POST", "api.example", "https", {}, "/batch/run", "api.example"},
      {"GET", "api.example", "http", 8443, "/x", "api.example"},
      {"POST", "API.example", "https", {}, "/batch/run", "POST api.example/batch/*"},
  });
}

TEST(ResolveTargetTest, LlmHostsComeFirst) {
  const auto& hosts = Policy::known_llm_hosts();
  ASSERT_EQ(hosts.size(), 4u);
  EXPECT_EQ(hosts[0], (std::pair<std::string, std::string>{"api.openai.com", "openai"}));
  EXPECT_EQ(hosts[1], (std::pair<std::string, std::string>{"api.anthropic.com", "anthropic"}));
  EXPECT_EQ(hosts[2].second, "google-genai");
  EXPECT_EQ(hosts[3].second, "google-genai");

  Policy p = policy_with_targets({"api.openai.com", "*", "API.OPENAI.COM"});
  expect_targets(p, {
      {"POST", "api.openai.com", "https", {}, "/v1/chat", "llm:openai"},
      {"POST", "api.anthropic.com", {}, {}, {}, "llm:anthropic"},
      {"POST", "generativelanguage.googleapis.com", {}, {}, {}, "llm:google-genai"},
      {"POST", "aiplatform.googleapis.com", {}, {}, {}, "llm:google-genai"},
      {"POST", "us-central1-aiplatform.googleapis.com", {}, {}, {}, "llm:google-genai"},
      // The map is case-sensitive: the upper-case host goes on to tier 2.
      {"POST", "API.OPENAI.COM", {}, {}, {}, "API.OPENAI.COM"},
      {"POST", "xaiplatform.googleapis.com", {}, {}, {}, "*"},
  });
}

TEST(ResolveTargetTest, ReservedPrefixesAndNonPatterns) {
  Policy p = policy_with_targets({"py:something", "llm:openai", ":8443", "/batch"});
  expect_targets(p, {
      // Reserved keys are neither bare hosts nor patterns.
      {"GET", "py:something", {}, {}, {}, "py:something"},
      {"GET", "x", "https", 8443, "/batch", "x"},
  });
  p.target.emplace("*", TargetPolicy{});
  expect_targets(p, {{"GET", "py:something", {}, {}, {}, "*"}});
}

TEST(ResolveTargetTest, SpecificityOrderAndRequestDefaults) {
  // Same wildcard count: more literal characters first.
  expect_targets(policy_with_targets({"*", "*.example"}),
                 {{"GET", "a.example", {}, {}, {}, "*.example"}});
  // Equal counts: a method first, then byte order of the keys.
  // (Both keys: one wildcard, seven literal characters; byte order alone would
  // pick the second.)
  expect_targets(policy_with_targets({"GET *.ex", "AAA.e*x/"}),
                 {{{}, "aaa.ex", {}, {}, {}, "GET *.ex"},
                  {"POST", "aaa.ex", {}, {}, {}, "AAA.e*x/"}});
  expect_targets(policy_with_targets({"b*.example", "a*.example", "*b.example"}),
                 {{{}, "ab.example", {}, {}, {}, "*b.example"}});
  // No path is "/", and so is an empty one.
  Policy paths = policy_with_targets({"h.example/batch/*", "h.example/*"});
  expect_targets(paths, {
      {{}, "h.example", {}, {}, {}, "h.example/*"},
      {{}, "h.example", {}, {}, "", "h.example/*"},
      {{}, "h.example", {}, {}, "/batch/1", "h.example/batch/*"},
  });
  Policy root = policy_with_targets({"h.example/", "h.example/batch/*"});
  expect_targets(root, {{{}, "h.example", {}, {}, {}, "h.example/"}});
  // Scheme defaults the port: http is 80, https 443; an explicit port wins.
  Policy ports = policy_with_targets({"h.example:80", "h.example:443"});
  expect_targets(ports, {
      {{}, "h.example", "http", {}, {}, "h.example:80"},
      {{}, "h.example", "https", {}, {}, "h.example:443"},
      {{}, "h.example", "HTTPS", {}, {}, "h.example"},
      {{}, "h.example", "https", 80, {}, "h.example:80"},
      {{}, "h.example", {}, {}, {}, "h.example"},
  });
}

TEST(ResolveTest, FieldsComeWholeFromTheFirstSourceThatSetsThem) {
  auto read = read_policy(Json::parse(R"({
    "defaults": {
      "outbound": {"timeout": "10s", "retry": {"attempts": 2}, "rate": "1/s",
                   "cache": {"ttl": "1m", "scope": "persistent"}},
      "llm": {"retry": {"attempts": 7}, "breaker": {"failures": 3}}
    },
    "target": {
      "llm:openai": {"cache": {"mode": "dev"}},
      "api.example": {"timeout": "1s", "poll": {"interval": "1s", "deadline": "5s",
                      "until": {"field": "s", "terminal": ["x"]}}},
      "tool:x": {"idempotency": {"header": "K"}}
    }
  })"));
  ASSERT_TRUE(read.ok()) << read.error().display();
  const Policy& p = *read;

  ResolvedPolicy openai = p.resolve("llm:openai");
  EXPECT_EQ(openai.timeout, 10000u);
  EXPECT_EQ(openai.retry->attempts, 7u);  // defaults.llm before defaults.outbound
  EXPECT_EQ(openai.breaker->failures, 3u);
  EXPECT_EQ(openai.rate, (Rate{1, 1000}));
  // The target's cache wins whole: no ttl or scope merged in from the defaults.
  EXPECT_EQ(openai.cache, (CachePolicy{std::nullopt, CacheScope::Memory, CacheMode::Dev,
                                       CacheKeySource::Args}));
  EXPECT_FALSE(openai.poll.has_value());

  ResolvedPolicy other_llm = p.resolve("llm:anthropic");
  EXPECT_EQ(other_llm.retry->attempts, 7u);
  EXPECT_EQ(other_llm.cache->scope, CacheScope::Persistent);

  ResolvedPolicy api = p.resolve("api.example");
  EXPECT_EQ(api.timeout, 1000u);
  EXPECT_EQ(api.retry->attempts, 2u);  // not an llm: target, so defaults.llm is skipped
  EXPECT_FALSE(api.breaker.has_value());
  EXPECT_EQ(api.poll->until.terminal, std::vector<std::string>{"x"});

  EXPECT_EQ(p.resolve("API.EXAMPLE").timeout, 10000u);  // keys match exactly
  EXPECT_EQ(p.resolve("tool:x").idempotency->header, "K");

  EXPECT_EQ(Policy{}.resolve("anything"), ResolvedPolicy{});
  EXPECT_EQ(policy_with_targets({"a"}).resolve("a"), ResolvedPolicy{});
}

TEST(RetryPolicyTest, IsRetryable) {
  using K = Condition::Kind;
  const RetryPolicy defaults = RetryPolicy::default_policy();
  RetryPolicy everything;
  everything.on = {Condition::of(K::Cancelled), Condition::of(K::Other),
                   Condition::of(K::Class4xx), Condition::http_status(302),
                   Condition::http_status(404), Condition::http_status(404)};
  RetryPolicy none;
  none.on = {};
  struct Case {
    const RetryPolicy* policy;
    ErrorClass cls;
    std::optional<uint16_t> status;
    bool retry;
  };
  const Case cases[] = {
      {&defaults, ErrorClass::Http, 503, true},
      {&defaults, ErrorClass::Http, 500, true},
      {&defaults, ErrorClass::Http, 599, true},
      {&defaults, ErrorClass::Http, 404, false},
      {&defaults, ErrorClass::Http, 429, true},
      {&defaults, ErrorClass::Http, std::nullopt, false},
      {&defaults, ErrorClass::Http, 600, false},
      {&defaults, ErrorClass::Conn, std::nullopt, true},
      {&defaults, ErrorClass::Timeout, std::nullopt, true},
      {&defaults, ErrorClass::Cancelled, std::nullopt, false},
      {&defaults, ErrorClass::Other, std::nullopt, false},
      {&everything, ErrorClass::Cancelled, std::nullopt, true},
      {&everything, ErrorClass::Other, std::nullopt, true},
      {&everything, ErrorClass::Conn, std::nullopt, false},
      {&everything, ErrorClass::Http, 418, true},
      {&everything, ErrorClass::Http, 302, true},
      {&everything, ErrorClass::Http, 301, false},
      {&everything, ErrorClass::Http, 503, false},
      {&none, ErrorClass::Conn, std::nullopt, false},
      {&none, ErrorClass::Http, 503, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy->is_retryable(c.cls, c.status), c.retry)
        << to_string(c.cls) << " " << (c.status ? std::to_string(*c.status) : "-");
  }
}

}  // namespace
}  // namespace trov_core_api
