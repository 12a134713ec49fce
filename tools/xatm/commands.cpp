/*
 * commands.cpp: what the commands share: loading the library, the application's lookup key.
 */
#include "tools/xatm/commands.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "tools/xatm/names.h"
#include "zorcli/zorcli.h"

namespace xatm {

// Loads the library a command works with and works out its lookup key and log place from the
// options, environment and open string. The chosen path goes into *path before loading, so the
// caller has it even when loading fails and the reason goes to standard error.
bool load_for(const Options &o, Library *lib, std::string *path) {
  *path = o.lib.empty() ? default_library_path() : o.lib;
  std::string error;
  if (!load_library(*path, o.tm, lib, &error)) {
    std::fprintf(stderr, "xatm: %s\n", error.c_str());
    return false;
  }
  return true;
}

std::string lookup_key_of(const Options &o, const std::string &info) {
  return o.tm == TmKind::kMts ? open_flag_value(info, 'K') : "";
}

namespace {

// The "logfile" of the first [all] section of the file named by XACONFIGFILE, or empty.
std::string configured_log() {
  const char *path = std::getenv("XACONFIGFILE");
  INTL_STATE st{};
  if (path == nullptr || intl_open(path, &st) != CS_SUCCEED) return "";
  std::string found;
  CS_INT status = 0;
  for (char *sec; found.empty() && (sec = intl_nextsection(&st, &status)) != nullptr;) {
    if (strcasecmp(sec, "all") != 0) continue;
    for (char *e; (e = intl_nextentry(&st, &status)) != nullptr;) {
      if (strcasecmp(e, "logfile") != 0) continue;
      if (char *v = intl_nextvalue(&st, &status); v != nullptr) found = v;
      break;
    }
    // The first [all] section settles it: without a logfile entry there the result stays empty,
    // even if a later [all] has one.
    break;
  }
  intl_close(&st);
  return found;
}

}  // namespace

// The first non-empty source wins, in the order tested here. With no configured logfile and no L
// flag, XALOGFILE=/tmp/x gives /tmp/x whatever ZORLEX holds, while an empty XALOGFILE falls
// through to ZORLEX.
std::string library_log_place(const std::string &info) {
  std::string place = configured_log();
  if (place.empty()) place = open_flag_value(info, 'L');
  if (const char *env = std::getenv("XALOGFILE"); place.empty() && env != nullptr) place = env;
  if (const char *env = std::getenv("ZORLEX"); place.empty() && env != nullptr) {
    place = std::string(env) + "/zor_xa_log";
  }
  if (place.empty() || place == "stderr") return "the standard error stream";
  return place;
}

}  // namespace xatm
