/*
 * options.h: xatm's command line and its exit codes (docs/xatm.md lists both).
 */
#ifndef ZORXA_TOOLS_XATM_OPTIONS_H
#define ZORXA_TOOLS_XATM_OPTIONS_H

#include <string>
#include <vector>

#include "tools/xatm/driver.h"

namespace xatm {

enum ExitCode {
  kExitOk = 0,
  kExitFailed = 1,        // an XA call or the data did not come out as expected
  kExitUsage = 2,         // bad arguments
  kExitNoLibrary = 3,     // the library or its switch table cannot be loaded
  kExitSetup = 4,         // the demo's work directory or servers cannot be set up
  kExitAfterPrepare = 5,  // stopped after prepare, as asked (--crash-after-prepare)
};

enum class Command { kHelp, kDemo, kCheck, kRecover, kBench, kConform };
enum class Resolve { kNone, kCommit, kRollback };
// What a bench branch does: update and two-phase commit, update and one-phase commit, or
// read and end at a read-only prepare.
enum class BenchMode { kTwoPhase, kOnePhase, kReadOnly };

// `xatm conform` (docs/conformance.md); the row fields are those of the TM processes the
// walker starts for its rows.
struct ConformOptions {
  std::string switch_name;  // another resource manager's switch: codes and recovery lists only
  std::string qvsd;         // the qvsd to start; empty: beside xatm, else on the PATH
  std::string rows;         // "3,7-9": only these rows
  int jobs = 2;             // rows walked at once
  int row = -1;             // a row's process: its row
  std::string part;         // a row's process: all, setup or call
  std::string work;         // a row's process: the work directory
  std::string run;          // a row's process: the run's name
};

struct Options {
  Command command = Command::kHelp;
  TmKind tm = TmKind::kTux;
  std::string lib;    // empty: default_library_path()
  std::string open;   // the open string, from --open or read from --open-file
  std::string open2;  // bench --rms 2: the second resource manager's, opened as rmid + 1
  int rmid = 1;
  long n = 1000;
  BenchMode mode = BenchMode::kTwoPhase;
  int rms = 1;
  int procs = 1;
  int threads = 1;     // bench: threads of control in each TM process (TXS and TXS2)
  int reply_poll = 0;  // bench: the client library's CS_REPLY_POLL, microseconds; 0: off
  std::string trace;   // bench: comma-separated trace flags added to the open strings as -T
  std::string db_dir;  // bench: where the fdatasync of the bound is measured; empty: "."
  std::string dir;
  bool keep = false;
  bool crash_after_prepare = false;
  Resolve resolve = Resolve::kNone;
  std::string target;  // "all" or an XID text
  ConformOptions conform;
};

// Parses argv[1..]. False with a one-line reason in *error (the caller adds the usage).
bool parse_options(const std::vector<std::string> &args, Options *out, std::string *error);

// The options of `xatm conform` (args[0] is "conform"), as parse_options reads the others.
bool parse_conform_options(const std::vector<std::string> &args, Options *out, std::string *error);

// The open string kept in a file: its first line, without the line end.
bool read_open_file(const std::string &path, std::string *out, std::string *error);

// The usage text.
const char *usage_text();

}  // namespace xatm

#endif
