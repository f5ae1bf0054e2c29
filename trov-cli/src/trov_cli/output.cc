/*
 * Writes the command line's output. Output::for_stdout decides colour and width once from the
 * terminal and environment. paint, fit and pad build lines that Output::line writes and checks,
 * and once a write fails every later write is skipped. Errors and warnings go to stderr as one
 * redacted line each. The format helpers render durations, run offsets and local wall times.
 */
#include "trov_cli/output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "trov_core_api/redact.h"

namespace trov_cli {

namespace {

// Escape sequences for the colours; paint ends each painted text with the reset sequence.
const char* escape_of(Color c) {
  switch (c) {
    case Color::None: return "";
    case Color::Dim: return "\033[2m";
    case Color::Bold: return "\033[1m";
    case Color::Red: return "\033[31m";
    case Color::Green: return "\033[32m";
    case Color::Yellow: return "\033[33m";
    case Color::Blue: return "\033[34m";
    case Color::Magenta: return "\033[35m";
    case Color::Cyan: return "\033[36m";
  }
  return "";
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

size_t terminal_width() {
  // Output that is not a terminal gets kUnlimited, so piped output is never cut. When ioctl fails
  // or reports 0 columns, COLUMNS is used only if it is a whole number from 20 to 10000, so "120x"
  // is refused; otherwise the width is 80.
  if (!isatty(STDOUT_FILENO)) return Output::kUnlimited;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  if (const char* cols = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long n = std::strtol(cols, &end, 10);
    if (end != cols && *end == '\0' && n >= 20 && n <= 10000) return static_cast<size_t>(n);
  }
  return 80;
}

// Continuation bytes of UTF-8 are 10xxxxxx. Counting every other byte counts code points.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Output Output::for_stdout(ColorChoice choice) {
  bool color = false;
  switch (choice) {
    case ColorChoice::Always: color = true; break;
    case ColorChoice::Never: color = false; break;
    case ColorChoice::Auto: {
      const char* term = std::getenv("TERM");
      color = isatty(STDOUT_FILENO) && !env_set("NO_COLOR") &&
              !(term != nullptr && std::string_view(term) == "dumb");
      break;
    }
  }
  return Output(color, terminal_width());
}

std::string Output::paint(std::string_view text, Color c) const {
  // Empty text gets no escapes, so no bare start-and-reset pair is written.
  if (!color_ || c == Color::None || text.empty()) return std::string(text);
  std::string out = escape_of(c);
  out += text;
  out += "\033[0m";
  return out;
}

bool Output::line(std::string_view text) {
  // Once a write has failed, later lines are dropped without writing. The fputc of the line feed
  // is checked too.
  if (failed_) return false;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fputc('\n', stdout) == EOF) {
    failed_ = true;
  }
  return !failed_;
}

bool Output::flush() {
  if (!failed_ && std::fflush(stdout) != 0) failed_ = true;
  return !failed_;
}

std::string one_line(std::string_view message) {
  std::string out;
  bool gap = false;
  for (char c : message) {
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = true;
      continue;
    }
    // Examples: "a\n\nb" becomes "a b"; "a \nb" stays "a b" with no double space. Breaks before
    // the first character add nothing, because out is still empty.
    if (gap && !out.empty() && out.back() != ' ' && c != ' ') out += ' ';
    gap = false;
    out += c;
  }
  return trov_core_api::redact::text(out);
}

void print_error(std::string_view message) {
  // stdout is flushed first, so buffered output appears before the error when both reach one
  // terminal.
  std::fflush(stdout);
  const std::string line = one_line(message);
  std::fprintf(stderr, "trov: %.*s\n", static_cast<int>(line.size()), line.data());
}

void print_warning(std::string_view message) {
  std::fflush(stdout);
  const std::string line = one_line(message);
  std::fprintf(stderr, "trov: warning: %.*s\n", static_cast<int>(line.size()), line.data());
}

size_t display_width(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\033') {
      // Skip a colour sequence: ESC [ ... m
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    if (!is_continuation(static_cast<unsigned char>(s[i]))) ++n;
  }
  return n;
}

std::string fit(std::string_view s, size_t width) {
  if (display_width(s) <= width) return std::string(s);
  if (width == 0) return {};
  // Keep width - 1 code points, then the ellipsis.
  size_t kept = 0, i = 0;
  for (; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      if (kept == width - 1) break;
      ++kept;
    }
  }
  std::string out(s.substr(0, i));
  out += "\u2026";
  return out;
}

std::string pad(std::string_view s, size_t width, bool right_align) {
  size_t w = display_width(s);
  if (w >= width) return std::string(s);
  std::string spaces(width - w, ' ');
  return right_align ? spaces + std::string(s) : std::string(s) + spaces;
}

std::string format_duration(uint64_t ms) {
  char buf[32];
  // Examples: 850 gives "850ms", 1234 gives "1.23s", 42000 gives "42.0s", 185000 gives "3m05s",
  // and 7260000 gives "2h01m".
  if (ms < 1000) {
    std::snprintf(buf, sizeof buf, "%llums", static_cast<unsigned long long>(ms));
  } else if (ms < 10'000) {
    std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(ms) / 1000.0);
  } else if (ms < 60'000) {
    std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
  } else if (ms < 3'600'000) {
    std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(ms / 60'000),
                  static_cast<unsigned long long>(ms / 1000 % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lluh%02llum", static_cast<unsigned long long>(ms / 3'600'000),
                  static_cast<unsigned long long>(ms / 60'000 % 60));
  }
  return buf;
}

std::string format_offset(uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llus", static_cast<unsigned long long>(ms / 1000),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

std::string format_wall(int64_t unix_ms) {
  // Rounds down for negative times too: -1 ms gives secs -1 and millis 999, so millis always stays
  // within 0 to 999.
  int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  int64_t millis = unix_ms - secs * 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // If the time can't be converted to local time, the raw milliseconds are shown instead.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix_ms) + "ms";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(millis));
  return buf;
}

}  // namespace trov_cli
