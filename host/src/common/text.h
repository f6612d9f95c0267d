// The host's text helpers: text from the outside world (scenario lines, file
// names) made safe to show on a terminal, in one line, and the small pieces
// its messages are made of (counts with their plurals, lists, the system's
// reason for an errno value).
//
// Pure functions; no state.
#ifndef JEQ_HOST_COMMON_TEXT_H
#define JEQ_HOST_COMMON_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jeq::host {

// `text` with every control byte (below 0x20, 0x7f, and the C1 controls),
// every byte outside a well-formed UTF-8 sequence and every backslash written as an escape
// ("\x1b", "\\"); at most `limit` characters of `text` are kept, the rest
// shown as "...".
std::string printable(std::string_view text, std::size_t limit = 60);

// `text` with its control bytes and the bytes outside a well-formed UTF-8
// sequence escaped as printable() does, whole, and with its backslashes kept:
// text already made printable is answered unchanged.
std::string withoutControls(std::string_view text);

// Whether `text` begins with the UTF-8 byte-order mark.
bool startsWithByteOrderMark(std::string_view text);

// `n` and `what`, with an "s" unless `n` is 1: "1 thread", "2 threads".
std::string plural(std::size_t n, std::string_view what);

// `parts` with `separator` between them.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// The system's reason for errno value `error`, e.g. "No such file or
// directory".
std::string errnoText(int error);

}  // namespace jeq::host

#endif  // JEQ_HOST_COMMON_TEXT_H
