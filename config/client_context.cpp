/*
 * client_context.cpp: choosing the client version, reading the configuration, initialising
 * the client library.
 *
 * NOTES
 * The -V, -L and -T scans look at every "-" followed by their letter, wherever it stands,
 * including inside another flag's value: open strings in the field rely on that, so the
 * scans do not tokenise. Every open string that reaches a log line goes through
 * xacmn_masked, so no -P value is ever shown.
 */
#include "config/client_context.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/client_state.h"
#include "config/open_string.h"
#include "config/registry.h"
#include "config/xa_config.h"
#include "conn/settings.h"
#include "log/codenames.h"
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

struct VersionId {
  const char *id;
  int32_t version;
};

constexpr VersionId kVersionIds[] = {
    {"11", CS_VERSION_110},  {"11_NO_LRGID", CS_VERSION_110_NO_LRGID},
    {"12", CS_VERSION_120},  {"12_NO_LRGID", CS_VERSION_120_NO_LRGID},
    {"125", CS_VERSION_125}, {"125_NO_LRGID", CS_VERSION_125_NO_LRGID},
    {"15", CS_VERSION_150},  {"15_NO_LRGID", CS_VERSION_150_NO_LRGID},
};

// Tried in this order when the chosen version is refused. The order, repetitions included,
// decides which version an installation ends up with, so it stays as it is.
constexpr int32_t kFallbackVersions[] = {
    CS_VERSION_150,          CS_VERSION_150,          CS_VERSION_150_NO_LRGID,
    CS_VERSION_110,          CS_VERSION_110_NO_LRGID, CS_VERSION_125,
    CS_VERSION_125_NO_LRGID, CS_VERSION_110,          CS_VERSION_110_NO_LRGID,
};

constexpr char kDefaultLogFile[] = "zor_xa_log";
constexpr char kPathSeparator[] = "/";
constexpr CS_INT kVersionTextSize = 1024;
// Settings of the context: the built-in ones first, then the configured ones, then the
// built-in ones that must win over the configuration.
constexpr uint32_t kBuiltinFirstMask = XC_KIND_BUILTIN_FIRST | XC_KIND_CONTEXT;
constexpr uint32_t kConfiguredMask = XC_KIND_CONFIG_FILE | XC_KIND_CONTEXT;
constexpr uint32_t kBuiltinLastMask = XC_KIND_BUILTIN_LAST | XC_KIND_CONTEXT;
static_assert(kBuiltinFirstMask == 0x840 && kConfiguredMask == 0x2040 &&
              kBuiltinLastMask == 0x1040);

bool is_flag(const char *p, char letter) {
  return p[0] == '-' && (p[1] == letter || p[1] == static_cast<char>(letter - 'A' + 'a'));
}

// The -V scan of the open string; warns about every unknown identifier before the known one.
int32_t scan_version(const char *info) {
  for (const char *p = info; *p != '\0'; ++p) {
    if (xacmn_is_space(*p) || !is_flag(p, 'V')) continue;
    int32_t v = xal_version_of(p + 2);
    if (v != 0) return v;
    XALOG(XALOG_WARNING, "xal_cs_ctxinit",
          "Open string %s: invalid value for version (-V) ignored\n", xacmn_masked(info).c_str());
    ++p;  // past the "-"; the letter is skipped by the loop
  }
  return XAL_DEFAULT_CLIENT_VERSION;
}

// The default log name: $XALOGFILE, else $ZORLEX/zor_xa_log, else the standard error stream.
std::string default_log_name() {
  if (const char *f = com_getenv("XALOGFILE")) return f;
  if (const char *z = com_getenv("ZORLEX"))
    return std::string(z) + kPathSeparator + kDefaultLogFile;
  return "stderr";
}

int ctxinit_result(bool traced, int rc) {
  if (traced) XALOG(XALOG_MISC, "xal_cs_ctxinit", "%s", xacmn_log_csreturn(rc));
  return rc;
}

}  // namespace

int32_t xal_version_of(const char *text) {
  for (const VersionId &v : kVersionIds) {
    if (xacmn_token_equal(v.id, text)) return v.version;
  }
  return 0;
}

extern "C" ZORXA_EXPORT int xal_cs_ctxinit(const char *open_info, cs_context **ctx) {
  const char *fn = "xal_cs_ctxinit";
  const bool traced = xalog_on(XAT_V);
  if (traced) XALOG(XALOG_MISC, fn, "Enter");
  if (ctx == nullptr) return ctxinit_result(traced, CS_FAIL);
  *ctx = nullptr;
  if (open_info == nullptr) {
    XALOG(XALOG_ERROR, fn, "NULL open string");
    return ctxinit_result(traced, CS_FAIL);
  }
  if (xal_client_version != 0) {
    CS_CONTEXT *c = nullptr;
    if (cs_ctx_global(xal_client_version, &c) == CS_SUCCEED && c != nullptr) {
      *ctx = c;
      return ctxinit_result(traced, CS_SUCCEED);
    }
  }
  const int32_t chosen = scan_version(open_info);
  int32_t version = chosen;
  CS_CONTEXT *c = nullptr;
  CS_RETCODE rc = cs_ctx_global(version, &c);
  for (size_t i = 0; rc != CS_SUCCEED && i < std::size(kFallbackVersions); ++i) {
    version = kFallbackVersions[i];
    c = nullptr;
    rc = cs_ctx_global(version, &c);
  }
  if (rc == CS_SUCCEED && c != nullptr) {
    *ctx = c;
    xal_client_version = version;
    return ctxinit_result(traced, CS_SUCCEED);
  }
  XALOG(XALOG_ERROR, fn, "Unable to get CS_CONTEXT for %s\n", xacmn_csversion_name(chosen));
  return ctxinit_result(traced, rc == CS_SUCCEED ? CS_FAIL : rc);
}

int xal_log_option(const char *open_info, const char *default_name) {
  std::string name;
  for (const char *p = open_info; p != nullptr && *p != '\0'; ++p) {
    if (!is_flag(p, 'L')) continue;
    const char *q = p + 2;
    while (*q != '\0' && !xacmn_is_space(*q)) name.push_back(*q++);
    break;
  }
  return xalog_open_file(name.empty() ? default_name : name.c_str());
}

void xal_trace_options(const char *open_info) {
  const char *p = open_info;
  while (p != nullptr && *p != '\0') {
    if (!is_flag(p, 'T')) {
      ++p;
      continue;
    }
    const char *after = xalog_add_traceflag(p + 2);
    p = (after != nullptr && after > p + 2) ? after : p + 2;
  }
}

int xal_configure(const char *open_info, XC_VALUE *ctx_values) {
  const char *fn = "xal_configure";
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, fn, "Enter");
  auto done = [&](int rc) {
    if (traced) XALOG(XALOG_MISC, fn, "%s", xacmn_log_csreturn(rc));
    return rc;
  };

  INTL_STATE state{};
  const bool have_file = xa_config_open(&state) == 1;
  if (!have_file && (xa_active_adapter->tm_flags & XA_TMF_CONFIG_OPTIONAL) == 0) return done(0);
  int log_set = 0;
  int trace_set = 0;
  if (have_file) {
    int rd = xal_read_all_section(&state, &log_set, &trace_set, ctx_values);
    if (intl_close(&state) != CS_SUCCEED) {
      XALOG(XALOG_ERROR, fn, "intl_close() of %s failed!", xal_config_path());
    }
    if (rd != 1) return done(rd);
  }
  if (open_info == nullptr) {
    XALOG(XALOG_ERROR, fn, "NULL open string");
    return done(0);
  }
  int rc = 1;
  if (!log_set) rc = xal_log_option(open_info, default_log_name().c_str());
  if (rc == 1 && !trace_set) xal_trace_options(open_info);
  if (rc == 1) XALOG(XALOG_MESSAGE, fn, "Using config file %s\n", xal_config_path());
  return done(rc);
}

int xl_init(const XC_VALUE *ctx_values) {
  const char *fn = "xl_init";
  const bool traced = xalog_on(XAT_XL);
  if (traced) XALOG(XALOG_RM, fn, "Enter");
  auto done = [&](int rc) {
    if (traced) XALOG(XALOG_RM, fn, "%s", xacmn_log_csreturn(rc));
    return rc;
  };

  CS_CONTEXT *ctx = nullptr;
  if (cs_ctx_global(xal_client_version, &ctx) != CS_SUCCEED || ctx == nullptr) {
    XALOG(XALOG_ERROR, fn, "Failed to get the global context!");
    return done(0);
  }
  xal_global_context = ctx;
  XALOG_TRACE(XAT_EVENT, XALOG_EVENT, fn, "Initializing");
  if (ct_init(ctx, xal_client_version) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, fn, "ct_init() failed!");
    return done(0);
  }
  char text[kVersionTextSize] = {};
  CS_INT len = 0;
  if (ct_config(ctx, CS_GET, CS_VER_STRING, text, kVersionTextSize - 1, &len) == CS_SUCCEED) {
    if (len < 0) len = 0;
    if (len > kVersionTextSize - 1) len = kVersionTextSize - 1;
    text[len] = '\0';
    XALOG(XALOG_MESSAGE, fn, "Tevra Client %s", text);
  } else {
    XALOG(XALOG_NOTE, fn, "Unable to get Tevra Client version string");
  }
  if (cs_diag(ctx, CS_INIT, CS_UNUSED, CS_UNUSED, nullptr) != CS_SUCCEED) {
    XALOG(XALOG_ERROR, fn, "cs_diag(CS_INIT) failed!");
    return done(0);
  }
  if (xc_set_values(nullptr, XC_BUILTIN_VALUES, kBuiltinFirstMask) != 1 ||
      (ctx_values != nullptr && xc_set_values(nullptr, ctx_values, kConfiguredMask) != 1) ||
      xc_set_values(nullptr, XC_BUILTIN_VALUES, kBuiltinLastMask) != 1) {
    return done(0);
  }
  xal_registry_init();
  return done(1);
}
