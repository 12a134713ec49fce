/*
 * log_escape.h: how a text that an outsider chose (a user or application name of a login, an
 * argument of an admin command) is shown inside one log line.
 *
 * Every byte that is not printable ASCII, and the backslash itself, shows as \xNN, so that the
 * text cannot end its line, start a forged one, or hide a byte; the escaped form reads back
 * unambiguously. A text that may hold a password is masked (password_mask.h) first, then
 * escaped. Header only: no link dependency.
 */
#ifndef ZOR_PLATFORM_MASK_LOG_ESCAPE_H
#define ZOR_PLATFORM_MASK_LOG_ESCAPE_H

#include <string>
#include <string_view>

#include "platform/mask/password_mask.h"

namespace zor {

inline std::string escaped_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// A name that may hold a password (a user named "tm-Psecret"), as a log line shows it.
inline std::string shown_name(std::string_view text) {
  return escaped_text(masked_text(text));
}

}  // namespace zor

#endif
