/*
 * driver.cpp: loading the library and calling it through its switch table.
 */
#include "tools/xatm/driver.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>

#include "tools/xatm/names.h"

namespace xatm {

namespace {

// Loads an XA library at run time and forwards each verb to its entry in the library's switch
// table, printing the call and the answer when an output stream is set. load_library finds the
// table by the symbol kTms gives for the TmKind and fills the Library that the Driver methods call
// through, so it must succeed before the first call. Verbs on one XID share xid_call, while open,
// close and recover build their own text. Return codes go back to the caller unchanged.
struct TmRow {
  TmKind tm;
  const char *name;
  const char *symbol;
};

constexpr TmRow kTms[] = {
    {TmKind::kTux, "TUX", "zorlex_TUX_xa_switch"},
    {TmKind::kTxs, "TXS", "zorlex_TXS_xa_switch"},
    {TmKind::kTxs2, "TXS2", "zorlex_TXS2_xa_switch"},
    {TmKind::kMts, "MTS", "zorlex_MTS_xa_switch"},
};

// A kind without a row falls back to the first one, TUX, so the order of kTms matters.
const TmRow &row_of(TmKind tm) {
  for (const TmRow &r : kTms)
    if (r.tm == tm) return r;
  return kTms[0];
}

std::string xid_args(const XID &xid, int rmid, long flags) {
  return "rmid " + std::to_string(rmid) + ", " + xid_text(xid) + ", " + xa_flags_text(flags);
}

}  // namespace

const char *tm_name(TmKind tm) {
  return row_of(tm).name;
}

const char *switch_symbol(TmKind tm) {
  return row_of(tm).symbol;
}

// Ignores case but needs the whole name: "txs2" gives kTxs2, never kTxs. *tm is left alone when
// nothing matches.
bool parse_tm(const std::string &text, TmKind *tm) {
  for (const TmRow &r : kTms) {
    if (strcasecmp(text.c_str(), r.name) == 0) {
      *tm = r.tm;
      return true;
    }
  }
  return false;
}

std::string default_library_path() {
  // An empty ZORXA_LIB counts as unset.
  if (const char *env = std::getenv("ZORXA_LIB"); env != nullptr && *env != '\0') return env;
  return XATM_LIBRARY_NAME;
}

bool load_library(const std::string &path, TmKind tm, Library *lib, std::string *error) {
  // RTLD_NOW makes an unresolved symbol fail here with a message instead of in the middle of a
  // transaction; RTLD_LOCAL keeps the library's symbols out of later lookups by other libraries.
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror may return null, which must not be appended to a std::string.
    const char *why = dlerror();
    *error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown reason");
    return false;
  }
  // The symbol is the table itself, a data object, so its address is used directly and nothing is
  // called.
  auto *sw = static_cast<xa_switch_t *>(dlsym(h, switch_symbol(tm)));
  if (sw == nullptr) {
    *error = path + " has no switch table " + switch_symbol(tm);
    return false;
  }
  lib->handle = h;
  lib->sw = sw;
  // An export of its own, outside the switch table, which is why it needs a second lookup.
  lib->ctxinit = reinterpret_cast<int (*)(const char *, cs_context **)>(dlsym(h, "xal_cs_ctxinit"));
  if (lib->ctxinit == nullptr) {
    *error = path + " does not export xal_cs_ctxinit";
    return false;
  }
  return true;
}

// sw and ctxinit point into the library and are invalid after dlclose, so no Driver may use them
// any more. The reset makes a second call harmless.
void unload_library(Library *lib) {
  if (lib->handle != nullptr) dlclose(lib->handle);
  *lib = Library{};
}

void Driver::print(const char *verb, const std::string &args, int rc) {
  if (out_ == nullptr) return;
  std::fprintf(out_, "  %s(%s) -> %s\n", verb, args.c_str(), xa_code_text(rc).c_str());
  // Flushed line by line, so the trace keeps its place among messages on stderr and is complete if
  // the process stops abruptly.
  std::fflush(out_);
}

int Driver::open(int rmid, const std::string &info, long flags) {
  // The entry takes a writable char *, so it gets a copy; the trace prints info through
  // mask_open_string instead of as it stands.
  std::string text = info;
  const int rc = lib_.sw->xa_open_entry(text.data(), rmid, flags);
  print("xa_open",
        "\"" + mask_open_string(info) + "\", rmid " + std::to_string(rmid) + ", " +
            xa_flags_text(flags),
        rc);
  return rc;
}

int Driver::close(int rmid, long flags) {
  // A writable array, because a string literal cannot be passed as char * in C++.
  char empty[] = "";
  const int rc = lib_.sw->xa_close_entry(empty, rmid, flags);
  print("xa_close", "\"\", rmid " + std::to_string(rmid) + ", " + xa_flags_text(flags), rc);
  return rc;
}

int Driver::xid_call(const char *verb, int (*entry)(XID *, int, long), const XID &xid, int rmid,
                     long flags) {
  XID c = xid;  // the switch takes a writable XID; the caller's stays untouched
  const int rc = entry(&c, rmid, flags);
  // The XID's text costs about as much as the library's own work: only when shown.
  if (out_ != nullptr) print(verb, xid_args(xid, rmid, flags), rc);
  return rc;
}

int Driver::start(const XID &xid, int rmid, long flags) {
  return xid_call("xa_start", lib_.sw->xa_start_entry, xid, rmid, flags);
}

int Driver::end(const XID &xid, int rmid, long flags) {
  return xid_call("xa_end", lib_.sw->xa_end_entry, xid, rmid, flags);
}

int Driver::prepare(const XID &xid, int rmid, long flags) {
  return xid_call("xa_prepare", lib_.sw->xa_prepare_entry, xid, rmid, flags);
}

int Driver::commit(const XID &xid, int rmid, long flags) {
  return xid_call("xa_commit", lib_.sw->xa_commit_entry, xid, rmid, flags);
}

int Driver::rollback(const XID &xid, int rmid, long flags) {
  return xid_call("xa_rollback", lib_.sw->xa_rollback_entry, xid, rmid, flags);
}

int Driver::forget(const XID &xid, int rmid, long flags) {
  return xid_call("xa_forget", lib_.sw->xa_forget_entry, xid, rmid, flags);
}

int Driver::recover(XID *xids, long count, int rmid, long flags) {
  const int rc = lib_.sw->xa_recover_entry(xids, count, rmid, flags);
  if (out_ != nullptr) {
    const std::string args = "count " + std::to_string(count) + ", rmid " + std::to_string(rmid) +
                             ", " + xa_flags_text(flags);
    // A result of zero or more is a count, printed as "0 XIDs" or "1 XID"; only a negative one is
    // an XA code for print to name.
    if (rc >= 0) {
      std::fprintf(out_, "  xa_recover(%s) -> %d XID%s\n", args.c_str(), rc, rc == 1 ? "" : "s");
      std::fflush(out_);
    } else {
      print("xa_recover", args, rc);
    }
  }
  return rc;
}

}  // namespace xatm
