#include "common/text.h"

#include <cstdio>
#include <system_error>

namespace jeq::host {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when it does not start with one. Overlong forms, surrogates and the C1
// controls count as not well formed.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    low = lead == 0xC2 ? 0xA0 : 0x80;  // U+0080 to U+009F are C1 controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

std::string escaped(unsigned char byte) {
  char buffer[5];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(byte));
  return buffer;
}

// `text` with its control bytes and the bytes outside a well-formed UTF-8
// sequence escaped, backslashes too when `backslashes`; at most `limit`
// characters kept.
std::string escapedText(std::string_view text, std::size_t limit, bool backslashes) {
  std::string shown;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++characters) {
    if (characters == limit) {
      return shown + "...";
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\' && backslashes) {
      shown += "\\\\";
      ++i;
    } else if (byte >= 0x20 && byte < 0x7F) {
      shown += static_cast<char>(byte);
      ++i;
    } else if (const std::size_t n = byte >= 0x80 ? utf8SequenceLength(text.substr(i)) : 0;
               n != 0) {
      shown += text.substr(i, n);
      i += n;
    } else {
      shown += escaped(byte);
      ++i;
    }
  }
  return shown;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
  return escapedText(text, limit, true);
}

std::string withoutControls(std::string_view text) {
  return escapedText(text, std::string::npos, false);
}

bool startsWithByteOrderMark(std::string_view text) {
  return text.substr(0, kByteOrderMark.size()) == kByteOrderMark;
}

std::string plural(std::size_t n, std::string_view what) {
  std::string text = std::to_string(n) + " ";
  text += what;
  return n == 1 ? text : text + "s";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) {
      text += separator;
    }
    text += parts[i];
  }
  return text;
}

std::string errnoText(int error) { return std::generic_category().message(error); }

}  // namespace jeq::host
