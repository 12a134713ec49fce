/*
 * commands.h: the commands of xatm; each returns its exit code (options.h).
 */
#ifndef ZORXA_TOOLS_XATM_COMMANDS_H
#define ZORXA_TOOLS_XATM_COMMANDS_H

#include "tools/xatm/options.h"

namespace xatm {

int run_demo(const Options &o);
int run_check(const Options &o);
int run_recover(const Options &o);
int run_bench(const Options &o);
int run_conform(const Options &o);

// Loads the library of o (or the default) for o.tm; prints why not and returns false.
bool load_for(const Options &o, Library *lib, std::string *path);

// The -K lookup key of the open string under MTS, else empty: where the
// application finds its published connection.
std::string lookup_key_of(const Options &o, const std::string &info);

// Where the library writes its log in this process, as far as xatm can tell from the
// environment and the open string: for pointing the operator at the reason of a failure.
std::string library_log_place(const std::string &info);

}  // namespace xatm

#endif
