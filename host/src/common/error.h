// Error: what went wrong, as the one line a message shows (what failed, the
// reason, what to do, or the part of that the caller adds to).
//
// A host function that can fail answers `[[nodiscard]] std::optional<Error>`:
// std::nullopt for success, never an empty message.
//
// A value type; no state beyond its message.
#ifndef JEQ_HOST_COMMON_ERROR_H
#define JEQ_HOST_COMMON_ERROR_H

#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace jeq::host {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }
  friend bool operator!=(const Error& a, const Error& b) { return !(a == b); }
  friend std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.message_; }

 private:
  std::string message_;
};

// Success, or the error: what a function that can fail answers.
using MaybeError = std::optional<Error>;

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_ERROR_H
