/*
 * password_mask.h: the one rule by which a text that may hold a password is shown in a log.
 *
 * A "-P" or "-p" followed by a value (everything up to the next white-space character) has
 * that value replaced by kPasswordMask, wherever it stands, inside other words too: "tm-Psecret"
 * shows as "tm-P********". The rule knows nothing of open strings or logins, so that the XA
 * library (open strings, names taken from them) and the server (user names of logins) can
 * both apply it without either depending on the other. Header only: no link dependency.
 */
#ifndef ZOR_PLATFORM_MASK_PASSWORD_MASK_H
#define ZOR_PLATFORM_MASK_PASSWORD_MASK_H

#include <string>
#include <string_view>

namespace zor {

// What a log shows in place of a non-empty password value.
inline constexpr char kPasswordMask[] = "********";

// Where a masked value ends: blank, \t, \n, \v, \f, \r.
constexpr bool is_mask_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Feeds the masked form of `text` to put(char), one character at a time.
template <typename Put>
void mask_passwords(std::string_view text, Put put) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '-' && i + 1 < text.size() && (text[i + 1] == 'P' || text[i + 1] == 'p')) {
      put(text[i]);
      put(text[i + 1]);
      size_t end = i + 2;
      while (end < text.size() && !is_mask_space(text[end])) ++end;
      if (end != i + 2) {
        for (const char *m = kPasswordMask; *m != '\0'; ++m) put(*m);
      }
      i = end;
      continue;
    }
    put(text[i++]);
  }
}

inline std::string masked_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + sizeof kPasswordMask);
  mask_passwords(text, [&](char c) { out.push_back(c); });
  return out;
}

}  // namespace zor

#endif
