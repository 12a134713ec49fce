/*
 * options.cpp: parsing the command line.
 */
#include "tools/xatm/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/xatm/names.h"

namespace xatm {

namespace {

constexpr long kMaxBranches = 10000000;
// Upper bound for both --procs and --threads.
constexpr long kMaxProcs = 64;
constexpr long kMaxReplyPollUs = 2000;  // the client library's bound of CS_REPLY_POLL

struct ModeName {
  const char *name;
  BenchMode mode;
};

constexpr ModeName kModes[] = {
    {"2pc", BenchMode::kTwoPhase},
    {"1pc", BenchMode::kOnePhase},
    {"ro", BenchMode::kReadOnly},
};

struct CommandName {
  const char *name;
  Command command;
};

// Three spellings lead to kHelp. Names are matched exactly, including letter case.
constexpr CommandName kCommands[] = {
    {"demo", Command::kDemo},       {"check", Command::kCheck}, {"recover", Command::kRecover},
    {"bench", Command::kBench},     {"help", Command::kHelp},   {"--help", Command::kHelp},
    {"conform", Command::kConform}, {"-h", Command::kHelp},
};

// Accepts a plain decimal number within lo..hi and leaves *out alone otherwise.
bool parse_long(const std::string &text, long lo, long hi, long *out) {
  // strtol itself would take a leading sign or space, so these are refused up front.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  // strtol sets errno on overflow but does not reset it on success, so an old error would be
  // mistaken for a new one.
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // end stops at the first character that is no digit: for "12x" it points at the x and the text
  // is refused.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Which options each command takes; bench is the one that takes its own (n, mode, ...).
struct Allowed {
  // The bench column also covers --mode, --rms, --procs, --threads, --reply-poll, --trace and
  // --db-dir; demo covers --dir, --keep and --crash-after-prepare. --tm and --lib have no column
  // because parse_options accepts them for each command that uses this table, apart from help.
  bool open, rmid, bench, demo, resolve;
};

// The values are positional, in the field order open, rmid, bench, demo, resolve; a new field in
// Allowed means revisiting each row.
Allowed allowed_for(Command c) {
  switch (c) {
    case Command::kDemo:
      return {false, false, false, true, false};
    case Command::kCheck:
      return {true, true, false, false, false};
    case Command::kRecover:
      return {true, true, false, false, true};
    case Command::kBench:
      return {true, true, true, false, false};
    case Command::kHelp:
    case Command::kConform:  // parse_conform_options
      return {false, false, false, false, false};
  }
  return {false, false, false, false, false};
}

bool parse_mode(const std::string &text, BenchMode *out) {
  for (const ModeName &m : kModes) {
    if (text == m.name) {
      *out = m.mode;
      return true;
    }
  }
  return false;
}

// The trace flags as -T options, one a flag; false for an empty or blank flag.
bool trace_options(const std::string &flags, std::string *out) {
  // "a,b" becomes " -Ta -Tb". The leading space lets parse_options append the result straight to
  // an open string.
  std::string opts;
  size_t at = 0;
  for (;;) {
    const size_t comma = flags.find(',', at);
    const std::string f = flags.substr(at, comma == std::string::npos ? comma : comma - at);
    // Catches "a,,b" and a trailing comma, both of which yield an empty piece. Whitespace is
    // refused because it would end the -T option and let the rest stand as separate text in the
    // open string.
    if (f.empty() || f.find_first_of(" \t\n\v\f\r") != std::string::npos) return false;
    opts += " -T" + f;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  *out = opts;
  return true;
}

}  // namespace

// Only the first line counts. An empty file succeeds with an empty string, which parse_options
// then refuses as a blank open string.
bool read_open_file(const std::string &path, std::string *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the open-string file " + path;
    return false;
  }
  std::string line;
  std::getline(in, line);
  // getline drops only the newline, so a file with CRLF line ends would leave a carriage return at
  // the end of the open string.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = line;
  return true;
}

const char *usage_text() {
  return "usage:\n"
         "  xatm demo    [--tm TM] [--lib PATH] [--dir DIR] [--keep]\n"
         "  xatm check   (--open STRING | --open-file PATH) [--rmid N] [--tm TM] [--lib PATH]\n"
         "  xatm recover (--open STRING | --open-file PATH) [--rmid N] [--tm TM] [--lib PATH]\n"
         "               [--commit XID|all | --rollback XID|all]\n"
         "  xatm bench   (--open STRING | --open-file PATH)... [--rmid N] [--n N] [--tm TM]\n"
         "               [--lib PATH] [--mode 2pc|1pc|ro] [--rms 1|2] [--procs N]\n"
         "               [--threads N] [--reply-poll US] [--trace FLAGS] [--db-dir DIR]\n"
         "  xatm conform [--tm TM] [--lib PATH] [--qvsd PATH] [--rows LIST] [--jobs N] [--keep]\n"
         "  xatm conform --lib PATH --switch NAME (--open STRING | --open-file PATH)\n"
         "               [--rows LIST] [--jobs N] [--keep]\n"
         "TM is TUX (the default), TXS, TXS2 or MTS; an XID is written FORMATID:GTRID:BQUAL in\n"
         "hex, as `xatm recover` lists it. See docs/xatm.md.\n";
}

// Works on a local Options and copies it to *out only after every check has passed. Checks that
// involve several options wait until the loop is over, so the order of options on the command line
// does not matter.
bool parse_options(const std::vector<std::string> &args, Options *out, std::string *error) {
  Options o;
  if (args.empty()) {
    *error = "no command given";
    return false;
  }
  bool known = false;
  for (const CommandName &c : kCommands) {
    if (args[0] == c.name) {
      o.command = c.command;
      known = true;
    }
  }
  if (!known) {
    *error = "unknown command '" + args[0] + "'";
    return false;
  }
  // conform has its own option set, so it leaves before the table of allowed options is consulted.
  if (o.command == Command::kConform) return parse_conform_options(args, out, error);
  const Allowed allowed = allowed_for(o.command);
  int opens_given = 0;
  // Paths are kept by position, so --open and --open-file can be mixed and each string still
  // belongs to the right resource manager. The files are read only once the options have proved
  // consistent.
  std::string open_files[2];
  std::string trace;  // --trace as -T options

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Takes the next argument and moves i past it. The argument is taken even if it begins with a
    // dash, as open strings do. The reference a still names the option afterwards, so later
    // messages quote it correctly.
    auto value = [&](std::string *v) {
      if (i + 1 >= args.size()) {
        *error = "option " + a + " needs a value";
        return false;
      }
      *v = args[++i];
      return true;
    };
    auto refuse = [&]() {
      *error = "option " + a + " does not apply to '" + args[0] + "'";
      return false;
    };
    std::string v;
    // Stands first in the chain so that help refuses even --tm and --lib.
    if (o.command == Command::kHelp) {
      *error = "help takes no options";
      return false;
    } else if (a == "--tm") {
      if (!value(&v)) return false;
      if (!parse_tm(v, &o.tm)) {
        *error = "unknown TM type '" + v + "' (TUX, TXS, TXS2 or MTS)";
        return false;
      }
    } else if (a == "--lib") {
      if (!value(&o.lib)) return false;
      if (o.lib.empty()) {
        *error = "--lib needs a path";
        return false;
      }
    } else if (a == "--open" || a == "--open-file") {
      if (!allowed.open) return refuse();
      // bench takes one a resource manager (--rms), the others one
      if (opens_given == (allowed.bench ? 2 : 1)) {
        *error = allowed.bench ? "give at most two open strings, one for each resource manager"
                               : "give one open string: --open or --open-file, once";
        return false;
      }
      if (!value(&v)) return false;
      if (a == "--open") {
        (opens_given == 0 ? o.open : o.open2) = v;
      } else {
        // The count check above has already refused a third string, so the index is 0 or 1.
        open_files[opens_given] = v;
      }
      ++opens_given;
    } else if (a == "--rmid") {
      if (!allowed.rmid) return refuse();
      long r = 0;
      if (!value(&v)) return false;
      // The upper limit of INT_MAX makes the later cast to int exact.
      if (!parse_long(v, 0, INT_MAX, &r)) {
        *error = "--rmid wants a number from 0 to " + std::to_string(INT_MAX) + ", not '" + v + "'";
        return false;
      }
      o.rmid = static_cast<int>(r);
    } else if (a == "--n") {
      if (!allowed.bench) return refuse();
      if (!value(&v)) return false;
      if (!parse_long(v, 1, kMaxBranches, &o.n)) {
        *error =
            "--n wants a number from 1 to " + std::to_string(kMaxBranches) + ", not '" + v + "'";
        return false;
      }
    } else if (a == "--mode") {
      if (!allowed.bench) return refuse();
      if (!value(&v)) return false;
      if (!parse_mode(v, &o.mode)) {
        *error = "--mode wants 2pc, 1pc or ro, not '" + v + "'";
        return false;
      }
    } else if (a == "--rms" || a == "--procs" || a == "--threads") {
      if (!allowed.bench) return refuse();
      if (!value(&v)) return false;
      // Three options share this branch and differ only in the limit and the field they set.
      const long hi = a == "--rms" ? 2 : kMaxProcs;
      long n = 0;
      if (!parse_long(v, 1, hi, &n)) {
        *error = a + " wants a number from 1 to " + std::to_string(hi) + ", not '" + v + "'";
        return false;
      }
      (a == "--rms" ? o.rms : a == "--procs" ? o.procs : o.threads) = static_cast<int>(n);
    } else if (a == "--reply-poll") {
      if (!allowed.bench) return refuse();
      if (!value(&v)) return false;
      long us = 0;
      if (!parse_long(v, 0, kMaxReplyPollUs, &us)) {
        *error = "--reply-poll wants microseconds from 0 to " + std::to_string(kMaxReplyPollUs) +
                 ", not '" + v + "'";
        return false;
      }
      o.reply_poll = static_cast<int>(us);
    } else if (a == "--trace") {
      if (!allowed.bench) return refuse();
      // o.trace keeps the text as typed. The -T form waits in a local until the open strings are
      // final; a repeated --trace replaces the earlier one.
      if (!value(&o.trace)) return false;
      if (!trace_options(o.trace, &trace)) {
        *error = "--trace wants trace flags separated by commas, not '" + o.trace + "'";
        return false;
      }
    } else if (a == "--db-dir") {
      if (!allowed.bench) return refuse();
      if (!value(&o.db_dir)) return false;
      if (o.db_dir.empty()) {
        *error = "--db-dir needs a path";
        return false;
      }
    } else if (a == "--dir") {
      if (!allowed.demo) return refuse();
      if (!value(&o.dir)) return false;
      if (o.dir.empty()) {
        *error = "--dir needs a path";
        return false;
      }
    } else if (a == "--keep") {
      if (!allowed.demo) return refuse();
      o.keep = true;
    } else if (a == "--crash-after-prepare") {
      if (!allowed.demo) return refuse();
      o.crash_after_prepare = true;
    } else if (a == "--commit" || a == "--rollback") {
      if (!allowed.resolve) return refuse();
      // Refuses a second decision of either kind, so --commit given twice fails too.
      if (o.resolve != Resolve::kNone) {
        *error = "give one of --commit and --rollback, once";
        return false;
      }
      o.resolve = a == "--commit" ? Resolve::kCommit : Resolve::kRollback;
      if (!value(&o.target)) return false;
      // run_recover dereferences the parsed target without a test of its own and depends on this
      // check.
      if (o.target != "all" && !parse_xid(o.target)) {
        *error = "'" + o.target + "' is not an XID (FORMATID:GTRID:BQUAL in hex) nor 'all'";
        return false;
      }
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  if (allowed.open && opens_given == 0) {
    *error = "'" + args[0] + "' needs --open STRING or --open-file PATH";
    return false;
  }
  // Runs after the loop because --rms may come before or after the open strings. Two strings with
  // --rms 1 are refused just as one string with --rms 2 is.
  if (allowed.bench && opens_given != o.rms) {
    *error = "--rms " + std::to_string(o.rms) + " needs " +
             (o.rms == 1 ? "one open string" : "two open strings") +
             ", one for each resource manager";
    return false;
  }
  if (o.rms == 2 && o.mode == BenchMode::kOnePhase) {
    *error = "--mode 1pc is for one resource manager: a TM commits two branches in two phases";
    return false;
  }
  if (o.threads > 1 && o.tm != TmKind::kTxs && o.tm != TmKind::kTxs2) {
    *error =
        "--threads needs --tm TXS or TXS2: under TUX a process is one thread of control, "
        "and under MTS its threads share the rmid's connections";
    return false;
  }
  // rmid + 1 would overflow an int here.
  if (o.rms == 2 && o.rmid == INT_MAX) {
    *error = "--rms 2 opens rmid and rmid + 1: --rmid must be below " + std::to_string(INT_MAX);
    return false;
  }
  for (int i = 0; i < opens_given; ++i) {
    // An empty path means the string in this slot came from --open and is already in place.
    if (!open_files[i].empty() &&
        !read_open_file(open_files[i], i == 0 ? &o.open : &o.open2, error)) {
      return false;
    }
  }
  for (std::string *open : {&o.open, &o.open2}) {
    // Without a second string open2 is legitimately empty and must not trip the blank check.
    if (open == &o.open2 && opens_given < 2) break;
    // The check has to come before the trace options are appended, since they would make a blank
    // string look filled. It covers typed strings and those read from files alike.
    if (allowed.open && open->find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
      *error = "the open string is empty";
      return false;
    }
    *open += trace;
  }
  *out = o;
  return true;
}

}  // namespace xatm
