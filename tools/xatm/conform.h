/*
 * conform.h: what `xatm conform` and the TM processes it starts for its rows share.
 *
 * The walker (conform.cpp) lays out a private work directory, starts a qvsd of its own when
 * it walks this project's library, and runs every row in new TM processes: `xatm conform
 * --row N` (conform_row.cpp), which builds the row's state, makes the call and reports on
 * its standard output, one line a finding:
 *
 *   got CODE        the call's result
 *   fault TEXT      the server's branch, the data or the recovery list is not as it must be,
 *                   or a step that builds the state failed against this project's server
 *   skip TEXT       the state cannot be built against this resource manager (no data, no
 *                   administrator, or a step answered otherwise)
 *
 * Every other line is an XA call as Driver prints it, shown under a row that went wrong.
 */
#ifndef ZORXA_TOOLS_XATM_CONFORM_H
#define ZORXA_TOOLS_XATM_CONFORM_H

#include <string>

#include "tools/xatm/options.h"

namespace xatm::conform {

// The files of the work directory.
inline constexpr const char kOpenFile[] = "open";    // the open string, owner only
inline constexpr const char kAdminFile[] = "admin";  // "USER PASSWORD" of qvsd's administrator
inline constexpr const char kInterfaces[] = "interfaces";
inline constexpr const char kServer[] = "QVSC";  // the server qvsd plays
inline constexpr int kRmid = 1;

// Which part of a row one process does: all of it, or for a state built by a TM process
// that dies, the building and then, in a new process, the call.
enum class Part { kAll, kSetup, kCall };

// The row's process: `xatm conform --row N ...`.
int run_row(const Options &o);

// The row's key and XIDs are named after the run and the row, so that rows running at once
// and runs against one resource manager never meet.
std::string row_tag(const std::string &run, int row);

}  // namespace xatm::conform

#endif
