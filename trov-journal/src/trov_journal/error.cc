#include "trov_journal/error.h"

#include <cstdio>

#include "trov_journal/utf8.h"

namespace trov_journal {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string Error::display() const {
  return std::visit(
      Overloaded{
          [](const SqliteFailure& e) { return "journal storage error: " + e.message; },
          [](const PostgresFailure& e) { return "journal storage error: " + e.message; },
          [](const WorkerGone&) {
            return std::string("journal connection worker thread is no longer running");
          },
          [](const WorkerSpawn& e) {
            return "could not spawn a journal connection worker thread: " + e.message;
          },
          [](const Corrupt& e) {
            std::string out = "journal column `";
            out += e.column;
            out += "` holds a value outside the schema contract: ";
            out += quote_text(e.value);
            return out;
          },
      },
      v_);
}

Error corrupt(std::string_view column, int64_t n) {
  return Corrupt{column, std::to_string(n)};
}

Error corrupt_text(std::string_view column, std::string value) {
  return Corrupt{column, std::move(value)};
}

std::string quote_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = utf8_sequence_at(s, i);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace trov_journal
