/*
 * conform_options.cpp: the command line of `xatm conform` and of the row processes it starts.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tools/xatm/conform.h"
#include "tools/xatm/options.h"

namespace xatm {

namespace {

// Turns the arguments of a conform run into Options, for the walker and for the row processes it
// launches alike. One loop checks each option and its value as it comes; rules that span several
// options wait until the loop is done, since options may come in any order. The result is built in
// a local copy and reaches the caller only when every check has passed.
constexpr int kMaxJobs = 16;

// The first character must be a digit because strtol would also take leading blanks and a sign.
// Trailing text fails too, so "12x" is refused, and *out is left alone on failure.
bool small_number(const std::string &text, int lo, int hi, int *out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char *end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// "3,7-9": numbers and ranges, each from 1.
bool row_list(const std::string &text) {
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
    const size_t dash = item.find('-');
    int a = 0, b = 0;
    // The first number is the lower bound of the second: "7-9" passes, "9-7" fails. A trailing
    // comma leaves an empty item, which fails as well.
    if (dash == std::string::npos ? !small_number(item, 1, INT_MAX, &a)
                                  : !small_number(item.substr(0, dash), 1, INT_MAX, &a) ||
                                        !small_number(item.substr(dash + 1), a, INT_MAX, &b)) {
      return false;
    }
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

}  // namespace

bool parse_conform_options(const std::vector<std::string> &args, Options *out, std::string *error) {
  Options o;
  o.command = Command::kConform;
  ConformOptions &c = o.conform;
  std::string open_file;
  bool open_given = false, tm_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    std::string v;
    // Every option but --keep takes a value, so a last argument with none after it is refused
    // before its name is looked at.
    if (i + 1 >= args.size() && a != "--keep") {
      *error =
          a.rfind("--", 0) == 0 ? "option " + a + " needs a value" : "unknown option '" + a + "'";
      return false;
    }
    if (a == "--keep") {
      o.keep = true;
      continue;
    }
    v = args[++i];
    if (a == "--tm") {
      if (!parse_tm(v, &o.tm)) {
        *error = "unknown TM type '" + v + "' (TUX, TXS, TXS2 or MTS)";
        return false;
      }
      tm_given = true;
    } else if (a == "--lib" || a == "--switch" || a == "--qvsd" || a == "--work" || a == "--run" ||
               a == "--part") {
      if (v.empty()) {
        *error = a + " needs a value";
        return false;
      }
      (a == "--lib"      ? o.lib
       : a == "--switch" ? c.switch_name
       : a == "--qvsd"   ? c.qvsd
       : a == "--work"   ? c.work
       : a == "--run"    ? c.run
                         : c.part) = v;
    } else if (a == "--open" || a == "--open-file") {
      // Both spellings share one flag, so giving --open and --open-file together fails like giving
      // either twice.
      if (open_given) {
        *error = "give one open string: --open or --open-file, once";
        return false;
      }
      open_given = true;
      (a == "--open" ? o.open : open_file) = v;
    } else if (a == "--rows") {
      if (!row_list(v)) {
        *error = "--rows wants row numbers and ranges such as 3,7-9, not '" + v + "'";
        return false;
      }
      c.rows = v;
    } else if (a == "--jobs" || a == "--row") {
      if (!small_number(v, a == "--jobs" ? 1 : 0, a == "--jobs" ? kMaxJobs : INT_MAX,
                        a == "--jobs" ? &c.jobs : &c.row)) {
        *error = a == "--jobs" ? "--jobs wants a number from 1 to " + std::to_string(kMaxJobs)
                               : "--row wants a row number";
        return false;
      }
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  if (!open_file.empty() && !read_open_file(open_file, &o.open, error)) return false;
  const bool other = !c.switch_name.empty();
  if (other && (o.lib.empty() || !open_given)) {
    *error = "--switch walks another resource manager: it needs --lib PATH and an open string";
    return false;
  }
  if (other && tm_given) {
    *error = "--tm names a switch of this library; another resource manager's is --switch";
    return false;
  }
  // Row processes are exempt: the walker hands each of them the open string it wrote itself
  // through --open-file, also when walking this library.
  if (!other && open_given && c.row < 0) {
    *error = "an open string is for --switch: this library is walked against a qvsd of its own";
    return false;
  }
  // A row process needs the walker's work directory and run name.
  if (c.row >= 0 && (c.work.empty() || c.run.empty())) {
    *error = "--row is for the walker's own TM processes";
    return false;
  }
  *out = o;
  return true;
}

}  // namespace xatm
