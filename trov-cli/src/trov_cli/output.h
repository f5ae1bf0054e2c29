// How the command line writes: colour only on a terminal, lines fitted to the
// terminal's width (never cut when the output is not a terminal), and errors as
// one line on standard error, secrets hidden.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace trov_cli {

enum class Color : uint8_t { None, Dim, Bold, Red, Green, Yellow, Blue, Magenta, Cyan };

enum class ColorChoice : uint8_t { Auto, Always, Never };

// Where and how one command writes. Plain text when `color` is off; every write
// to stdout is checked, so a closed pipe (`trov tail | head`) ends the command
// quietly instead of killing it.
class Output {
 public:
  // A width that cuts nothing: what a pipe or a file gets.
  static constexpr size_t kUnlimited = size_t{1} << 30;

  // `color`: Auto means on exactly when stdout is a terminal, NO_COLOR is unset or
  // empty, and TERM is not "dumb". `width`: on a terminal its width (else $COLUMNS
  // when it is a number, else 80); otherwise kUnlimited.
  static Output for_stdout(ColorChoice color);
  Output() : Output(false, 80) {}
  Output(bool color, size_t width) : color_(color), width_(width) {}

  bool color() const { return color_; }
  size_t width() const { return width_; }
  bool limited() const { return width_ < kUnlimited; }

  // `text` wrapped in the colour's escape sequences when colour is on.
  std::string paint(std::string_view text, Color c) const;

  // Writes one line (a line feed is added). False once stdout has failed.
  bool line(std::string_view text);
  // Flushes stdout. False once stdout has failed.
  bool flush();
  bool failed() const { return failed_; }

 private:
  bool color_;
  size_t width_;
  bool failed_ = false;
};

// `message` as one line with its secrets hidden: line breaks and tabs (a
// database's multi-line message) become single spaces, and what looks like a
// password is masked (trov_core_api::redact::text).
std::string one_line(std::string_view message);

// Prints "trov: {message}" on stderr, through one_line: an error, or a note that is
// not output.
void print_error(std::string_view message);
inline void print_note(std::string_view message) { print_error(message); }
// Prints "trov: warning: {message}" on stderr.
void print_warning(std::string_view message);

// Columns taken by `s` on a terminal: one per UTF-8 code point, escape sequences
// of colour not counted.
size_t display_width(std::string_view s);

// `s` cut to at most `width` columns, ending in "…" when it was cut. Colour
// escapes must not be inside `s`.
std::string fit(std::string_view s, size_t width);

// `s` padded with spaces on the right (left for `right_align`) to `width` columns.
std::string pad(std::string_view s, size_t width, bool right_align = false);

// A duration in milliseconds, short: "850ms", "1.25s", "42.0s", "3m05s", "2h01m".
std::string format_duration(uint64_t ms);

// A position on a run's clock: seconds with milliseconds, "12.345s".
std::string format_offset(uint64_t ms);

// A Unix time in milliseconds as local time, "2024-05-01 10:00:00.123".
std::string format_wall(int64_t unix_ms);

}  // namespace trov_cli
