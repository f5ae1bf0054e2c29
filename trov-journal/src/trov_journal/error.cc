/*
 * Renders each journal error variant as its fixed user-facing text, and builds Corrupt errors.
 * display visits the variant with an overload set holding one lambda per alternative. Both storage
 * failures share one prefix, and PostgreSQL's sqlstate is left out of the text.
 */
#include "trov_journal/error.h"

#include "trov_core_api/utf8.h"

namespace trov_journal {

namespace {

// Merges the lambdas into one visitor; std::visit will not compile if an alternative has no
// matching lambda.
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
            // The stored value is quoted only here, at display time; the Corrupt error itself
            // keeps the raw text.
            out += trov_core_api::utf8::quote(e.value, trov_core_api::utf8::Quoting::Stored);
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

}  // namespace trov_journal
