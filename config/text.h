/*
 * text.h: comparisons of names in the configuration, which ignore letter case (ASCII only,
 * independent of the locale).
 */
#ifndef ZORXA_CONFIG_TEXT_H
#define ZORXA_CONFIG_TEXT_H

#include <cstddef>

inline char xal_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first n characters of a (which holds no NUL among them) equal the whole of b.
inline bool xal_iequal_n(const char *a, size_t n, const char *b) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] == '\0' || xal_lower(a[i]) != xal_lower(b[i])) return false;
  }
  return b[n] == '\0';
}

// a and b are equal ignoring letter case; a null text equals nothing.
inline bool xal_iequal(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return false;
  for (;; ++a, ++b) {
    if (xal_lower(*a) != xal_lower(*b)) return false;
    if (*a == '\0') return true;
  }
}

#endif
