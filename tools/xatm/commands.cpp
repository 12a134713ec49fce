/*
 * commands.cpp: what the commands share: loading the library, the application's lookup key.
 */
#include "tools/xatm/commands.h"

#include <cstdio>

#include "tools/xatm/names.h"

namespace xatm {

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

}  // namespace xatm
