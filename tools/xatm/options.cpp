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

struct CommandName {
  const char *name;
  Command command;
};

constexpr CommandName kCommands[] = {
    {"demo", Command::kDemo},   {"check", Command::kCheck}, {"recover", Command::kRecover},
    {"bench", Command::kBench}, {"help", Command::kHelp},   {"--help", Command::kHelp},
    {"-h", Command::kHelp},
};

bool parse_long(const std::string &text, long lo, long hi, long *out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The open string kept in a file: its first line, without the line end.
bool read_open_file(const std::string &path, std::string *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read the open-string file " + path;
    return false;
  }
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = line;
  return true;
}

// Which options each command takes.
struct Allowed {
  bool open, rmid, n, demo, resolve;
};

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
      return {false, false, false, false, false};
  }
  return {false, false, false, false, false};
}

}  // namespace

const char *usage_text() {
  return "usage:\n"
         "  xatm demo    [--tm TM] [--lib PATH] [--dir DIR] [--keep]\n"
         "  xatm check   (--open STRING | --open-file PATH) [--rmid N] [--tm TM] [--lib PATH]\n"
         "  xatm recover (--open STRING | --open-file PATH) [--rmid N] [--tm TM] [--lib PATH]\n"
         "               [--commit XID|all | --rollback XID|all]\n"
         "  xatm bench   (--open STRING | --open-file PATH) [--rmid N] [--n N] [--tm TM]\n"
         "               [--lib PATH]\n"
         "TM is TUX (the default), TXS, TXS2 or MTS; an XID is written FORMATID:GTRID:BQUAL in\n"
         "hex, as `xatm recover` lists it. See docs/xatm.md.\n";
}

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
  const Allowed allowed = allowed_for(o.command);
  bool open_given = false;
  std::string open_file;

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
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
      if (open_given) {
        *error = "give one open string: --open or --open-file, once";
        return false;
      }
      open_given = true;
      if (!value(&v)) return false;
      if (a == "--open") {
        o.open = v;
      } else {
        open_file = v;
      }
    } else if (a == "--rmid") {
      if (!allowed.rmid) return refuse();
      long r = 0;
      if (!value(&v)) return false;
      if (!parse_long(v, 0, INT_MAX, &r)) {
        *error = "--rmid wants a number from 0 to " + std::to_string(INT_MAX) + ", not '" + v + "'";
        return false;
      }
      o.rmid = static_cast<int>(r);
    } else if (a == "--n") {
      if (!allowed.n) return refuse();
      if (!value(&v)) return false;
      if (!parse_long(v, 1, kMaxBranches, &o.n)) {
        *error =
            "--n wants a number from 1 to " + std::to_string(kMaxBranches) + ", not '" + v + "'";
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
      if (o.resolve != Resolve::kNone) {
        *error = "give one of --commit and --rollback, once";
        return false;
      }
      o.resolve = a == "--commit" ? Resolve::kCommit : Resolve::kRollback;
      if (!value(&o.target)) return false;
      if (o.target != "all" && !parse_xid(o.target)) {
        *error = "'" + o.target + "' is not an XID (FORMATID:GTRID:BQUAL in hex) nor 'all'";
        return false;
      }
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  if (allowed.open && !open_given) {
    *error = "'" + args[0] + "' needs --open STRING or --open-file PATH";
    return false;
  }
  if (!open_file.empty() && !read_open_file(open_file, &o.open, error)) return false;
  if (allowed.open && o.open.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    *error = "the open string is empty";
    return false;
  }
  *out = o;
  return true;
}

}  // namespace xatm
