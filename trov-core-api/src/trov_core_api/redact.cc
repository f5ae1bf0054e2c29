#include "trov_core_api/redact.h"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace trov_core_api::redact {

namespace {

struct Option {
  std::string key;
  std::string value;
  bool secret = false;
};

struct FreeOptions {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// The options the string sets, in libpq's order; none when libpq cannot read it.
std::optional<std::vector<Option>> parse(std::string_view conninfo) {
  const std::string text(conninfo);
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, FreeOptions> parsed(PQconninfoParse(text.c_str(), &err));
  if (err != nullptr) PQfreemem(err);
  if (!parsed) return std::nullopt;
  std::vector<Option> out;
  for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    // libpq marks a field to hide with '*'; the names make sure of the two it has.
    const bool secret = (o->dispchar != nullptr && o->dispchar[0] == '*') || key == "password" ||
                        key == "sslpassword";
    out.push_back({o->keyword, o->val, secret});
  }
  return out;
}

// The option names libpq knows, for telling a name from a value in its messages.
const std::set<std::string, std::less<>>& keywords() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    std::unique_ptr<PQconninfoOption, FreeOptions> defaults(PQconninfoParse("", nullptr));
    for (const PQconninfoOption* o = defaults.get(); o && o->keyword != nullptr; ++o) out.insert(o->keyword);
    return out;
  }();
  return names;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

const Option* find(const std::vector<Option>& options, std::string_view key) {
  for (const Option& o : options) {
    if (o.key == key) return &o;
  }
  return nullptr;
}

// "host[:port],..." when the hosts and ports fit a URL's authority: network
// hosts (not socket directories), as many ports as hosts or one for all.
std::optional<std::string> authority_hosts(const Option* host, const Option* port) {
  if (host == nullptr) {
    if (port == nullptr) return std::string();
    if (port->value.find(',') != std::string::npos) return std::nullopt;
    return ":" + percent_encode(port->value);
  }
  auto hosts = split_commas(host->value);
  std::vector<std::string_view> ports;
  if (port != nullptr) ports = split_commas(port->value);
  if (!ports.empty() && ports.size() != 1 && ports.size() != hosts.size()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string_view h = hosts[i];
    if (h.starts_with('/') || h.starts_with('@')) return std::nullopt;
    if (i > 0) out += ',';
    if (h.find(':') != std::string_view::npos) {
      out += "[" + std::string(h) + "]";  // an IPv6 address
    } else {
      out += percent_encode(h);
    }
    if (!ports.empty()) {
      std::string_view p = ports.size() == 1 ? ports[0] : ports[i];
      if (!p.empty()) out += ":" + percent_encode(p);
    }
  }
  return out;
}

std::string as_url(std::string_view scheme, const std::vector<Option>& options) {
  const Option* user = find(options, "user");
  const Option* password = find(options, "password");
  const Option* host = find(options, "host");
  const Option* port = find(options, "port");
  const Option* dbname = find(options, "dbname");
  std::optional<std::string> hosts = authority_hosts(host, port);

  std::string out(scheme);
  out += "://";
  if (user != nullptr || password != nullptr) {
    if (user != nullptr) out += percent_encode(user->value);
    if (password != nullptr) out += ":" + std::string(kMask);
    out += '@';
  }
  if (hosts) out += *hosts;
  if (dbname != nullptr) out += "/" + percent_encode(dbname->value);
  char sep = '?';
  for (const Option& o : options) {
    if (&o == user || &o == password || &o == dbname) continue;
    if (hosts && (&o == host || &o == port)) continue;
    out += sep;
    out += o.key + "=" + (o.secret ? std::string(kMask) : percent_encode(o.value));
    sep = '&';
  }
  return out;
}

// A value as key=value strings write it: single-quoted, with \' and \\, when it
// is empty or holds a space, a quote or a backslash.
std::string conninfo_value(std::string_view v) {
  const bool plain = !v.empty() && v.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos;
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string as_pairs(const std::vector<Option>& options) {
  std::string out;
  for (const Option& o : options) {
    if (!out.empty()) out += ' ';
    out += o.key + "=" + (o.secret ? std::string(kMask) : conninfo_value(o.value));
  }
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where "password" (any case) next occurs in `s` from `from`.
size_t find_password(std::string_view s, size_t from) {
  static constexpr std::string_view kWord = "password";
  for (size_t i = from; i + kWord.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < kWord.size() && lower(s[i + k]) == kWord[k]) ++k;
    if (k == kWord.size()) return i;
  }
  return std::string_view::npos;
}

// Hides the user-info password of every "scheme://user:password@host".
std::string hide_url_passwords(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t sep = s.find("://"); sep != std::string_view::npos; sep = s.find("://", sep + 3)) {
    const size_t start = sep + 3;
    size_t end = start;
    while (end < s.size() && !is_space(s[end]) && s[end] != '"' && s[end] != '\'' && s[end] != '<' &&
           s[end] != '>') {
      ++end;
    }
    const std::string_view region = s.substr(start, end - start);
    const size_t at = region.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t colon = region.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    if (start + colon + 1 < copied) continue;  // inside a part already hidden
    out.append(s.substr(copied, start + colon + 1 - copied));
    out += kMask;
    copied = start + at;
    sep = std::max(sep, copied - 3);
  }
  out.append(s.substr(copied));
  return out;
}

// Hides the value of every "password=...".
std::string hide_password_pairs(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t p = find_password(s, 0); p != std::string_view::npos; p = find_password(s, p + 1)) {
    size_t i = p + 8;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t value = i;
    if (i < s.size() && (s[i] == '\'' || s[i] == '"')) {
      const char quote = s[i++];
      while (i < s.size() && s[i] != quote) i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (i < s.size()) ++i;  // the closing quote
    } else {
      while (i < s.size() && !is_space(s[i]) && s[i] != '&') ++i;
    }
    if (value < copied) continue;
    out.append(s.substr(copied, value - copied));
    out += kMask;
    copied = i;
    p = i == 0 ? 0 : i - 1;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

bool is_postgres_url(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

std::string connection_string(std::string_view conninfo) {
  auto options = parse(conninfo);
  if (!options) return std::string(kUnparseable);
  if (!is_postgres_url(conninfo)) return as_pairs(*options);
  const size_t sep = conninfo.find("://");
  const std::string_view scheme = conninfo.substr(0, sep);
  const std::string_view rest = conninfo.substr(sep + 3);
  // libpq ends the user part at the first '@' before any '/'. A password typed
  // with a raw '@' or '/' in it is then read as part of the host or the path, and
  // a rebuilt URL would show its tail. Any '@' but the one that ends a user part
  // hides everything up to the last '@' instead.
  const size_t first_at = rest.find('@');
  const size_t last_at = rest.rfind('@');
  const bool plain = first_at == std::string_view::npos ||
                     (first_at == last_at && rest.substr(0, first_at).find('/') == std::string_view::npos);
  if (plain) return as_url(scheme, *options);
  return std::string(scheme) + "://" + std::string(kMask) + "@" + text(rest.substr(last_at + 1));
}

std::string parse_error(std::string_view message) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    const size_t open = message.find('"', i);
    if (open == std::string_view::npos) break;
    const size_t close = message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    out.append(message.substr(i, open + 1 - i));
    // Where libpq quotes the name of an option it does not know: a name, never a value.
    const std::string_view before = message.substr(0, open);
    const bool option_name =
        before.ends_with("invalid connection option ") || before.ends_with("invalid URI query parameter: ");
    if (quoted.size() <= 1 || option_name || keywords().count(quoted) > 0) {
      out.append(quoted);
    } else {
      out += kMask;
    }
    out += '"';
    i = close + 1;
  }
  if (i < message.size()) {
    // An unbalanced quote: whatever follows it may be a fragment, so it goes.
    const std::string_view rest = message.substr(i);
    const size_t open = rest.find('"');
    out.append(rest.substr(0, open));
    if (open != std::string_view::npos) out += "\"" + std::string(kMask);
  }
  return out;
}

std::string text(std::string_view s) {
  const bool url = s.find("://") != std::string_view::npos;
  const bool pair = find_password(s, 0) != std::string_view::npos;
  if (!url && !pair) return std::string(s);
  std::string out = url ? hide_url_passwords(s) : std::string(s);
  return pair ? hide_password_pairs(out) : out;
}

std::string mask(std::string message, std::string_view secret) {
  if (secret.empty()) return message;
  for (size_t at = message.find(secret); at != std::string::npos;
       at = message.find(secret, at + kMask.size())) {
    message.replace(at, secret.size(), kMask);
  }
  return message;
}

}  // namespace trov_core_api::redact
