// Text from the outside world (scenario lines, file names) made safe to show
// on a terminal, in one line.
//
// Pure functions; no state.
#ifndef JEQ_HOST_TEXT_H
#define JEQ_HOST_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace jeq::host {

// `text` with every control byte (below 0x20, 0x7f, and the C1 controls),
// every byte outside a well-formed UTF-8 sequence and every backslash written as an escape
// ("\x1b", "\\"); at most `limit` characters of `text` are kept, the rest
// shown as "...".
std::string printable(std::string_view text, std::size_t limit = 60);

// Whether `text` begins with the UTF-8 byte-order mark.
bool startsWithByteOrderMark(std::string_view text);

}  // namespace jeq::host

#endif  // JEQ_HOST_TEXT_H
