/*
 * open_string.h: the XA open string of a resource manager, and how it may appear in the log.
 *
 * The open string carries the LRM name (-N), login (-U, -P), the MTS lookup key (-K), a server
 * (-S), LRM options (-O<n>, -O-<n>), and the log (-L), trace (-T) and client version (-V)
 * switches that the client set-up reads on its own. A flag is "-" and a letter in either case;
 * its value follows the letter with no blank and ends at the next white-space character.
 *
 * The password is a secret: no log line may show any character of it. Every line that shows
 * an open string, or a text taken from one, shows it through xacmn_mask_open_info, which
 * hides the value of every -P it finds, wherever it stands (inside other flags' values too).
 */
#ifndef ZORXA_CONFIG_OPEN_STRING_H
#define ZORXA_CONFIG_OPEN_STRING_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mask/password_mask.h"

// What the log shows in place of a non-empty -P value (the rule is shared with the server).
inline constexpr const char (&XA_PASSWORD_MASK)[sizeof zor::kPasswordMask] = zor::kPasswordMask;

// The white space of open strings and configuration values: blank, \t, \n, \v, \f, \r.
inline bool xacmn_is_space(char c) {
  return zor::is_mask_space(c);
}

// True when the characters of `text` up to its first white-space character (or its end) are
// exactly those of `word`, case-sensitive. False when either is null.
bool xacmn_token_equal(const char *word, const char *text);

// Parses an open string into the given outputs; every output may be null (that flag's value
// is then not stored). Text outputs must hold XA_NAME_LEN (32) characters and the terminator;
// they are set to the empty text first, and *options to 0. Reads the active adapter's TM type
// and flags and the client version in use. Every problem is logged under
// "xacmn_parse_open_info"; parsing goes on after an error but stores no later value.
// Returns 0 when the string was accepted, -5 (XAER_INVAL) when any error was found.
int xacmn_parse_open_info(const char *info, char *lrm_name, char *user_name, char *password,
                          char *lookup_key, char *server_name, uint32_t *options);

// Copies `info` into out (capacity outsize, which must be at least 1) with every -P value
// replaced by XA_PASSWORD_MASK; the copy is cut to fit and always terminated. A null `info`
// copies as the empty text. Returns the length of the whole masked text, so a result of
// outsize or more means the copy was cut.
size_t xacmn_mask_open_info(const char *info, char *out, size_t outsize);

// The masked copy as a string; "<nil>" for a null `info`, as log lines print it.
std::string xacmn_masked(const char *info);

#endif
