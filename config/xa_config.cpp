/*
 * xa_config.cpp: the configuration file: its search, the [all] section and LRM lookups.
 *
 * NOTES
 * The reader delivers sections, entries and values in file order and hands out texts that
 * stay valid only until its next call, so every value is used before the next read. Each
 * entry's leftover values are read and dropped, so that an entry with surplus values cannot
 * shift the next entry's reading.
 */
#include "config/xa_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/alloc.h"
#include "config/open_string.h"
#include "config/text.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr const char *kConfigOpen = "xa_config_open";
constexpr const char *kReadAll = "xal_read_all_section";
constexpr const char *kLookup = "xal_lrm_lookup";
constexpr const char *kFileName = "xa_config";
constexpr size_t kLogFileMax = 1024;

// An empty string means that no file has been opened yet. try_candidates writes the path after a
// successful open; config_open and lrm_lookup then use it instead of searching.
char config_path[XAL_PATH_MAX] = "";

// Without an active adapter the file counts as required. The answer decides whether a failed
// search lists its paths and whether an absent LRM is a success.
bool config_optional() {
  return xa_active_adapter != nullptr &&
         (xa_active_adapter->tm_flags & XA_TMF_CONFIG_OPTIONAL) != 0;
}

void drain_values(INTL_STATE *state) {
  CS_INT status = 0;
  while (intl_nextvalue(state, &status) != nullptr) {
  }
}

// A malloc'd text; freed at the end of the scope.
struct Owned {
  char *text = nullptr;
  Owned() = default;
  explicit Owned(char *t) : text(t) {}
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  // The source gives up its pointer, so that the two destructors do not free the same text.
  Owned(Owned &&o) noexcept : text(o.text) { o.text = nullptr; }
  ~Owned() { std::free(text); }
};

// Returns 1 when a candidate opened and became the recorded path.
int try_candidates(INTL_STATE *state, const Owned *candidates, int count) {
  for (int i = 0; i < count; ++i) {
    const char *path = candidates[i].text;
    // A null text is a path that could not be built or copied. The length test keeps the snprintf
    // below from truncating: 1023 characters fit, 1024 are skipped, so the recorded path is
    // exactly the one that opened.
    if (path == nullptr || std::strlen(path) >= sizeof config_path) continue;
    if (intl_open(path, state) == CS_SUCCEED) {
      std::snprintf(config_path, sizeof config_path, "%s", path);
      return 1;
    }
  }
  // An optional file may be missing without a message. Otherwise each path is listed, including
  // one skipped for its length, to show where the file was expected.
  if (!config_optional()) {
    for (int i = 0; i < count; ++i) {
      if (candidates[i].text == nullptr) continue;
      XALOG(XALOG_ERROR, kConfigOpen, "Configuration file search path %s", candidates[i].text);
    }
  }
  return 0;
}

int config_open(INTL_STATE *state) {
  // A recorded path is final: if it no longer opens, the call fails and does not start a new
  // search.
  if (config_path[0] != '\0') return intl_open(config_path, state) == CS_SUCCEED ? 1 : 0;

  Owned explicit_file(xal_getenv_copy("XACONFIGFILE"));
  // Once this variable is set, a failure ends the search; the directories below are not tried as a
  // fallback.
  if (explicit_file.text != nullptr) return try_candidates(state, &explicit_file, 1);

  Owned home(xal_getenv_copy("ZORLEX"));
  Owned rwl(xal_getenv_copy("ZORLEX_RWL"));
  if (home.text == nullptr) {
    XALOG(XALOG_ERROR, kConfigOpen, "No $XACONFIGFILE or $ZORLEX found");
    return 0;
  }
  // With ZORLEX=/z and ZORLEX_RWL=r the order is /z/r/config/xa_config, /z/r/xa_config,
  // /z/config/xa_config, /z/xa_config. Without ZORLEX_RWL the first two equal the last two, and a
  // failed search simply tries them twice.
  Owned candidates[] = {
      Owned(xal_build_config_path(kFileName, home.text, rwl.text, "config")),
      Owned(xal_build_config_path(kFileName, home.text, rwl.text, nullptr)),
      Owned(xal_build_config_path(kFileName, home.text, "config", nullptr)),
      Owned(xal_build_config_path(kFileName, home.text, nullptr, nullptr)),
  };
  // The count must match the number of elements in the array above.
  return try_candidates(state, candidates, 4);
}

// One value of the current entry; null when there is none.
char *one_value(INTL_STATE *state) {
  // The status is dropped, so callers see a missing value and a failed read alike, as null.
  CS_INT status = 0;
  return intl_nextvalue(state, &status);
}

// Takes all values of an entry, one setting each. A null list still consumes them, because
// xacmn_get_val then accepts every text without storing it.
void resolve_all(INTL_STATE *state, const XC_VALUE_DEF *table, const char *label, XC_VALUE *list) {
  CS_INT status = 0;
  // A rejected value has been reported; the rest are still read.
  while (const char *v = intl_nextvalue(state, &status)) xacmn_get_val(table, label, v, list);
}

// Skips to the [all] section, then handles its entries one by one. A bad entry is logged and
// reading goes on; the return value reflects the section search and the opening of the log.
int read_all(INTL_STATE *state, int *log_set, int *trace_set, XC_VALUE *ctx_values) {
  int result = 1;
  CS_INT status = 0;
  for (;;) {
    const char *section = intl_nextsection(state, &status);
    // The status is tested first because a null section alone is ambiguous: with a nonzero status
    // the reader failed, with zero the file simply ended.
    if (status != 0) {
      XALOG(XALOG_ERROR, kReadAll, "[all] section not found in config file %s", config_path);
      return 0;
    }
    if (section == nullptr) return result;
    if (xal_iequal(section, "all")) break;
  }

  while (const char *entry = intl_nextentry(state, &status)) {
    if (xal_iequal(entry, "logfile")) {
      const char *v = one_value(state);
      if (v != nullptr && v[0] != '\0' && std::strlen(v) <= kLogFileMax) {
        // The outcome of the open becomes the section's result, and the following entries are
        // still read. A value refused by the test above is only logged and leaves result as it
        // was.
        result = xalog_open_file(v);
        // The flags are only ever raised here, so the caller must set them to 0 beforehand.
        if (result == 1 && log_set != nullptr) *log_set = 1;
      } else {
        XALOG(XALOG_ERROR, kReadAll, "invalid logfile specification in %s!", config_path);
      }
    } else if (xal_iequal(entry, "traceflags")) {
      const char *v = one_value(state);
      if (v != nullptr && v[0] != '\0') {
        xalog_add_traceflag(v);
        if (trace_set != nullptr) *trace_set = 1;
      } else {
        XALOG(XALOG_ERROR, kReadAll, "invalid traceflag specification in %s!", config_path);
      }
    } else if (xal_iequal(entry, "cs_dt_info")) {
      const char *v = one_value(state);
      if (v != nullptr && v[0] != '\0') {
        xacmn_get_val(xc_dt_info_defs, "cs_dt_info setting", v, ctx_values);
      } else {
        XALOG(XALOG_ERROR, kReadAll, "invalid cs_dt_info specification in %s!", config_path);
      }
    } else if (xal_iequal(entry, "maxoutconn")) {
      XALOG(XALOG_ERROR, kReadAll,
            "Invalid maxoutconn entry in %s, use properties=CS_MAX_CONNECT=<nr>", config_path);
    } else if (xal_iequal(entry, "properties")) {
      resolve_all(state, xc_context_prop_defs, "Context Property", ctx_values);
    } else if (xal_iequal(entry, "XA_RB")) {
      const char *v = one_value(state);
      // The flag lives in the active adapter's shared table, not in the context values, so it
      // affects whatever else uses that adapter. A value other than OK or NG leaves it as it was.
      if (v != nullptr && xal_iequal(v, "OK")) {
        XALOG(XALOG_WARNING, kReadAll, "Setting XA_RB returns as OK!");
        xa_active_adapter->tm_flags |= XA_TMF_RB_OK;
      } else if (v != nullptr && xal_iequal(v, "NG")) {
        XALOG(XALOG_WARNING, kReadAll, "Setting XA_RB returns as not OK!");
        xa_active_adapter->tm_flags &= ~XA_TMF_RB_OK;
      } else {
        XALOG(XALOG_ERROR, kReadAll, "invalid XA_RB specification in %s!", config_path);
      }
    } else {
      XALOG(XALOG_ERROR, kReadAll, "Invalid entry in [all] section of %s", config_path);
    }
    drain_values(state);
  }
  return result;
}

// The outcome of reading the sections of an open file.
enum class Scan { kFound, kAbsent, kFailed };

// Collects values from each [xa] section before knowing whether it is the right one, since the lrm
// entry may come after the others. Every new section header empties the outputs, unless the
// section just finished was the match.
Scan scan_sections(INTL_STATE *state, const char *lrm_name, char *server, XC_VALUE *caps,
                   XC_VALUE *props, XC_VALUE *opts) {
  bool found = false;
  CS_INT status = 0;
  for (;;) {
    const char *section = intl_nextsection(state, &status);
    // This test must come before the cleaning below, which would wipe the values of the matching
    // section. It also means that a reader error at the header after a match no longer matters.
    if (found || (section == nullptr && status == 0)) break;
    // Only the section that names the LRM may leave values behind.
    xacmn_clean_val(caps, false);
    xacmn_clean_val(props, false);
    xacmn_clean_val(opts, false);
    if (server != nullptr) server[0] = '\0';
    if (status != 0) {
      XALOG(XALOG_ERROR, kLookup, "No xa section in xa_config file");
      return Scan::kFailed;
    }
    if (!xal_iequal(section, "xa")) continue;

    while (const char *entry = intl_nextentry(state, &status)) {
      if (xal_iequal(entry, "lrm") || xal_iequal(entry, "dsn")) {
        const char *v = one_value(state);
        // The limit holds for every [xa] section read, so an overlong name in an earlier section
        // ends the lookup even if the wanted LRM follows.
        if (v == nullptr || std::strlen(v) > XAL_SERVER_MAX) {
          XALOG(XALOG_ERROR, kLookup, "lrm invalid");
          return Scan::kFailed;
        }
        if (xal_iequal(v, lrm_name)) {
          // Reading continues to the end of the section, to pick up entries after the name. The
          // flag is not reset by further lrm or dsn entries, so one match among several names is
          // enough.
          found = true;
          XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kLookup, "found lrm name  %s",
                      xacmn_masked(v).c_str());
        }
      } else if (server != nullptr && xal_iequal(entry, "server")) {
        const char *v = one_value(state);
        if (v == nullptr || std::strlen(v) > XAL_SERVER_MAX) {
          XALOG(XALOG_ERROR, kLookup, "server invalid");
          return Scan::kFailed;
        }
        // The extra byte copies the terminator. At the limit of 31 characters this fills exactly
        // the 32 that the caller provides.
        std::memcpy(server, v, std::strlen(v) + 1);
        XALOG_TRACE(XAT_EVENT | XAT_V, XALOG_EVENT, kLookup, "found server name  %s", server);
      } else if (xal_iequal(entry, "properties")) {
        resolve_all(state, xc_conn_prop_defs, "Property", props);
      } else if (xal_iequal(entry, "capabilities")) {
        resolve_all(state, xc_capability_defs, "Capability", caps);
      } else if (xal_iequal(entry, "options")) {
        resolve_all(state, xc_option_defs, "Option", opts);
      } else if (xal_iequal(entry, "maxoutconn")) {
        XALOG(XALOG_ERROR, kLookup, "maxoutconn cannot be set in [xa] stanza");
        XALOG(XALOG_MESSAGE, kLookup, "Use propertiess=CS_MAX_CONNECT=<nr> in [all] stanza");
      }
      // "xaserver" and unknown entries carry nothing for the library.
      drain_values(state);
    }
  }
  // At the end of the file the loop leaves before cleaning, so after kAbsent the outputs may still
  // hold the values of the last [xa] section.
  return found ? Scan::kFound : Scan::kAbsent;
}

int lrm_lookup(const char *lrm_name, char *server, XC_VALUE *caps, XC_VALUE *props,
               XC_VALUE *opts) {
  if (lrm_name == nullptr || lrm_name[0] == '\0') return 0;
  // No recorded path means that no open has succeeded, so there is nothing to search. That is
  // acceptable only when the configuration is optional.
  if (config_path[0] == '\0') return config_optional() ? 1 : 0;

  INTL_STATE state{};
  if (intl_open(config_path, &state) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kLookup, "Unable to open configuration file %s", config_path);
    return 0;
  }
  // The messages show the masked form of the LRM name. It is kept in a local string because its
  // c_str() is used again after the scan.
  const std::string shown = xacmn_masked(lrm_name);
  XALOG_TRACE(XAT_MISC, XALOG_MISC, kLookup, "lrm = %s, using config file %s", shown.c_str(),
              config_path);

  Scan scan = scan_sections(&state, lrm_name, server, caps, props, opts);
  // The file is closed before the outcome is looked at, so a failed scan does not leave it open. A
  // failed close turns even a found LRM into a 0.
  if (intl_close(&state) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, kLookup, "Unable to close xa_config file");
    return 0;
  }
  switch (scan) {
    case Scan::kFailed:
      return 0;
    case Scan::kFound:
      XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kLookup, "found lrm name  %s", shown.c_str());
      return 1;
    case Scan::kAbsent:
      if (config_optional()) {
        // The last [xa] section read belongs to another LRM: none of it applies here.
        xacmn_clean_val(caps, false);
        xacmn_clean_val(props, false);
        xacmn_clean_val(opts, false);
        if (server != nullptr) server[0] = '\0';
        XALOG_TRACE(XAT_EVENT, XALOG_EVENT, kLookup, "no configuration for lrm name %s",
                    shown.c_str());
        return 1;
      }
      XALOG(XALOG_ERROR, kLookup, "lrm name %s not found", shown.c_str());
      return 0;
  }
  return 0;
}

}  // namespace

const char *xal_config_path() {
  // The caller gets the live buffer, not a copy, so its text changes when a path is recorded or
  // reset.
  return config_path;
}

void xal_test_reset_config_path() {
  // Clearing the first character is enough, since the code tests only that one to see whether a
  // path is recorded.
  config_path[0] = '\0';
}

int xa_config_open(INTL_STATE *state) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kConfigOpen, "Enter");
  int ret = config_open(state);
  if (traced) XALOG(XALOG_MISC, kConfigOpen, "%s", xacmn_log_csreturn(ret));
  return ret;
}

int xal_read_all_section(INTL_STATE *state, int *log_set, int *trace_set, XC_VALUE *ctx_values) {
  // The trace state is taken before the section is read, because a "traceflags" entry may switch
  // tracing on meanwhile. Testing it again at the end could log a return without its "Enter".
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kReadAll, "Enter");
  int ret = read_all(state, log_set, trace_set, ctx_values);
  if (traced) XALOG(XALOG_MISC, kReadAll, "%s", xacmn_log_csreturn(ret));
  return ret;
}

int xal_lrm_lookup(const char *lrm_name, char *server, XC_VALUE *capabilities, XC_VALUE *properties,
                   XC_VALUE *options) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kLookup, "Enter");
  int ret = lrm_lookup(lrm_name, server, capabilities, properties, options);
  if (traced) XALOG(XALOG_MISC, kLookup, "%s", xacmn_log_csreturn(ret));
  return ret;
}

char *xal_build_config_path(const char *file, const char *d1, const char *d2, const char *d3) {
  if (file == nullptr) return nullptr;
  std::string path;
  for (const char *dir : {d1, d2, d3}) {
    if (dir == nullptr) continue;
    path += dir;
    path += '/';
    // No file name can fit from here on, so joining stops early.
    if (path.size() >= static_cast<size_t>(XAL_PATH_MAX)) return nullptr;
  }
  path += file;
  // The terminator counts too: directories and separators of 1014 characters plus the 9 of
  // "xa_config" make 1023 and fit, one more gives null.
  if (path.size() + 1 > static_cast<size_t>(XAL_PATH_MAX)) return nullptr;
  return xal_strdup(path.c_str());
}

char *xal_getenv_copy(const char *name) {
  const char *value = name != nullptr ? com_getenv(name) : nullptr;
  // A copy keeps the text valid when the environment changes later; the caller frees it.
  return value != nullptr ? xal_strdup(value) : nullptr;
}
