/*
 * open_string.cpp: parsing the open string and masking its passwords for the log.
 *
 * NOTES
 * The parser is one left-to-right scan. Characters outside flags are skipped; at a "-" the
 * next character is the flag letter and the value runs from the character after it to the
 * next white space. Once an error has been found the scan still reports later problems but
 * stores no further values, so a half-valid string never mixes fields from either side of
 * the fault.
 */
#include "config/open_string.h"

#include <cstring>

#include "config/client_state.h"
#include "config/lrminfo.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kParse = "xacmn_parse_open_info";
constexpr int kInval = -5;  // XAER_INVAL

struct OptionRow {
  const char *number;
  uint32_t bit;
};

// Searched in this order; the number is a whole token.
constexpr OptionRow kOptions[] = {
    {"1", XA_LRM_OPT1},   {"5", XA_LRM_OPT5},   {"6", XA_LRM_OPT6},
    {"10", XA_LRM_OPT10}, {"11", XA_LRM_OPT11},
};

struct VersionIds {
  int32_t version;
  const char *ids[5];  // nullptr ends the list
};

// The -V identifiers that agree with each client version.
constexpr VersionIds kVersionIds[] = {
    {CS_VERSION_110, {"11", "12", nullptr}},
    {CS_VERSION_110_NO_LRGID, {"11", "12", "11_NO_LRGID", "12_NO_LRGID", nullptr}},
    {CS_VERSION_125, {"125", nullptr}},
    {CS_VERSION_125_NO_LRGID, {"125", "125_NO_LRGID", nullptr}},
    {CS_VERSION_150, {"15", nullptr}},
    {CS_VERSION_150_NO_LRGID, {"15", "15_NO_LRGID", nullptr}},
};

// A version with no row here, such as 0 before a version has been chosen, accepts no identifier.
bool version_accepts(int32_t version, const char *text) {
  for (const VersionIds &row : kVersionIds) {
    if (row.version != version) continue;
    for (const char *const *id = row.ids; *id != nullptr; ++id) {
      if (xacmn_token_equal(*id, text)) return true;
    }
  }
  return false;
}

// Stops at the first white space or at the terminator, so an empty token returns p itself.
const char *skip_token(const char *p) {
  while (*p != '\0' && !xacmn_is_space(*p)) ++p;
  return p;
}

// A character for a "%s" slot: nothing for the terminator, so that no NUL lands in a line.
struct CharText {
  char text[2];
  explicit CharText(char c) : text{c, '\0'} {}
};

}  // namespace

bool xacmn_token_equal(const char *word, const char *text) {
  if (word == nullptr || text == nullptr) return false;
  // Comparing lengths first makes the match whole-token: against "11 -Nx" the token has length 2,
  // so "1" fails and "11" matches.
  size_t n = static_cast<size_t>(skip_token(text) - text);
  return std::strlen(word) == n && std::memcmp(word, text, n) == 0;
}

// outsize counts the terminator and must be at least 1. The length returned is that of the whole
// masked text, even when it did not fit: with outsize 4 and ten masked characters, three are
// stored, out[3] is the terminator and 10 is returned. A null info gives an empty text and 0.
size_t xacmn_mask_open_info(const char *info, char *out, size_t outsize) {
  size_t len = 0;
  if (info != nullptr) {
    zor::mask_passwords(info, [&](char c) {
      if (len + 1 < outsize) out[len] = c;
      ++len;
    });
  }
  out[len < outsize ? len : outsize - 1] = '\0';
  return len;
}

std::string xacmn_masked(const char *info) {
  if (info == nullptr) return "<nil>";
  std::string s;
  s.reserve(std::strlen(info) + sizeof XA_PASSWORD_MASK);
  zor::mask_passwords(info, [&](char c) { s.push_back(c); });
  return s;
}

// Each output may be null, which drops that value; a text buffer needs XA_NAME_LEN + 1 bytes.
// Returns 0, or kInval once an error is found; an unknown flag only warns and leaves the result as
// it was. xal_client_version must already be set if the string has a -V.
int xacmn_parse_open_info(const char *info, char *lrm_name, char *user_name, char *password,
                          char *lookup_key, char *server_name, uint32_t *options) {
  // Cleared before the scan, because the checks after it take an empty first character to mean
  // that no value was stored.
  for (char *out : {lrm_name, user_name, password, lookup_key, server_name}) {
    if (out != nullptr) out[0] = '\0';
  }
  if (options != nullptr) *options = 0;

  const XA_TM_ADAPTER *adapter = xa_active_adapter;
  const bool mts = adapter != nullptr && adapter->tm_type == XA_TM_MTS;
  const bool takes_key = adapter != nullptr && (adapter->tm_flags & XA_TMF_LOOKUP_KEY) != 0;
  const char *name_label = mts ? "DSN Name" : "LRM Name";
  const char *text = info != nullptr ? info : "";
  // Built once, on the first line that needs it.
  std::string shown;
  auto masked = [&]() -> const char * {
    if (shown.empty()) shown = xacmn_masked(info);
    return shown.c_str();
  };

  int status = 0;
  const char *p = text;
  while (*p != '\0') {
    if (*p != '-') {
      ++p;
      continue;
    }
    const char letter = p[1];
    if (letter == '\0') {
      XALOG(XALOG_WARNING, kParse, "invalid open string %s", masked());
      XALOG(XALOG_MESSAGE, kParse, "flag -%s not recognized", "");
      // Nothing follows the dash, so the scan ends; the checks after the loop still run.
      break;
    }
    // The value must touch its letter: "-N acct" gives an empty name, and acct is then skipped as
    // text outside a flag.
    const char *value = p + 2;
    char *field = nullptr;
    const char *label = nullptr;
    bool is_field = true;
    switch (letter) {
      case 'N':
      case 'n':
        field = lrm_name;
        label = name_label;
        break;
      case 'U':
      case 'u':
        field = user_name;
        label = "User name";
        break;
      case 'P':
      case 'p':
        field = password;
        // A null label marks the password, so that the truncation message below leaves its value
        // out.
        label = nullptr;
        break;
      case 'S':
      case 's':
        field = server_name;
        label = "QVS name";
        break;
      case 'K':
      case 'k':
        if (takes_key) {
          field = lookup_key;
          label = "LRM Lookup Key";
        } else {
          is_field = false;
          XALOG(XALOG_WARNING, kParse, "invalid open string %s", masked());
          XALOG(XALOG_MESSAGE, kParse, "flag -%c not recognized", letter);
        }
        break;
      case 'O':
      case 'o': {
        is_field = false;
        if (options == nullptr) break;
        // A second dash clears the option: "-O5 -O-5" sets 0x20 and then removes it, so the order
        // of the flags counts.
        const bool clear = value[0] == '-';
        const char *number = clear ? value + 1 : value;
        const OptionRow *hit = nullptr;
        for (const OptionRow &row : kOptions) {
          if (xacmn_token_equal(row.number, number)) {
            hit = &row;
            break;
          }
        }
        if (hit == nullptr) {
          XALOG(XALOG_ERROR, kParse, "Incorrect -O Option %s in open string %s",
                CharText(number[0]).text, masked());
          status = kInval;
        } else if (clear) {
          *options &= ~hit->bit;
        } else {
          *options |= hit->bit;
        }
        break;
      }
      case 'L':
      case 'l':
      case 'T':
      case 't':
        // Handled by xal_log_option and xal_trace_options, which scan the open string themselves;
        // the case keeps these flags from being reported as unknown.
        is_field = false;
        break;
      case 'V':
      case 'v':
        is_field = false;
        if (!version_accepts(xal_client_version, value)) {
          XALOG(XALOG_ERROR, kParse,
                "Version identifier in open string %s does not match client version %s, open "
                "string versiuon is ignored",
                masked(), xacmn_csversion_name(xal_client_version));
          status = kInval;
        }
        break;
      case 'C':
      case 'c':
        is_field = false;
        XALOG(XALOG_ERROR, kParse, "Incorrect open string %s", masked());
        XALOG(XALOG_MESSAGE, kParse,
              "Maximum number of connections must be set in xa_config [all] section");
        status = kInval;
        break;
      default:
        is_field = false;
        XALOG(XALOG_WARNING, kParse, "invalid open string %s", masked());
        XALOG(XALOG_MESSAGE, kParse, "flag -%c not recognized", letter);
        break;
    }

    const char *end = skip_token(value);
    // The status test holds back fields after the first error, yet an overlong value is itself
    // still stored, truncated, since status changes only below. A repeated flag overwrites: "-Na
    // -Nb" leaves b.
    if (is_field && field != nullptr && status == 0) {
      size_t n = static_cast<size_t>(end - value);
      if (n < static_cast<size_t>(XA_NAME_LEN)) {
        std::memcpy(field, value, n);
        field[n] = '\0';
      } else {
        std::memcpy(field, value, XA_NAME_LEN);
        field[XA_NAME_LEN] = '\0';
        status = kInval;
        if (label == nullptr) {
          XALOG(XALOG_ERROR, kParse, "Password Too long, Truncated.\n");
        } else {
          // The value runs up to white space and may itself contain "-P", so it is masked as well.
          XALOG(XALOG_ERROR, kParse, "%s Too long, Truncated:\n\t%s\n", label,
                xacmn_masked(field).c_str());
        }
      }
    }
    // Resuming at the end of the value keeps a dash inside it from starting a flag: "-Na-b" gives
    // the name a-b.
    p = end;
  }

  // Done after the scan, so option 10 brings option 11 along whatever the order: "-O10 -O-11"
  // still yields 0xC00.
  if (options != nullptr && (*options & XA_LRM_OPT10) != 0) *options |= XA_LRM_OPT11;

  // Also reached when an earlier error kept the name from being stored, as in "-O9 -Nacct", where
  // option 9 is unknown.
  if (lrm_name != nullptr && lrm_name[0] == '\0') {
    XALOG(XALOG_ERROR, kParse, "Invalid open string %s", masked());
    XALOG(XALOG_MESSAGE, kParse, "Contains no %s (-N)", name_label);
    status = kInval;
  }
  if (takes_key && lookup_key != nullptr && lookup_key[0] == '\0') {
    XALOG(XALOG_ERROR, kParse, "Invalid open string %s", masked());
    XALOG(XALOG_MESSAGE, kParse, "Contains no Lookup key (-K)");
    status = kInval;
  }
  return status;
}
