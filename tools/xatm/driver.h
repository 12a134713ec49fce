/*
 * driver.h: the library as a transaction manager holds it: loaded with dlopen, reached only
 * through the switch table of one kind of TM, every call optionally printed with its result.
 */
#ifndef ZORXA_TOOLS_XATM_DRIVER_H
#define ZORXA_TOOLS_XATM_DRIVER_H

#include <cstdio>
#include <string>

#include "zorxa/xa.h"

struct cs_context;

namespace xatm {

enum class TmKind { kTux, kTxs, kTxs2, kMts };

// "TUX", "TXS", "TXS2", "MTS"; parse_tm accepts them in any letter case.
const char *tm_name(TmKind tm);
bool parse_tm(const std::string &text, TmKind *tm);
// The exported name of the switch table of a kind of TM.
const char *switch_symbol(TmKind tm);

// Where the library is looked for when no path is given: $ZORXA_LIB, else its soname for the
// dynamic loader, which searches xatm's run path (after LD_LIBRARY_PATH): the build's library
// while xatm runs from its build tree, the library folder beside bin/ once installed.
std::string default_library_path();

struct Library {
  void *handle = nullptr;
  xa_switch_t *sw = nullptr;
  // The library's own client-context export, so that application work shares its context.
  int (*ctxinit)(const char *open_info, cs_context **ctx) = nullptr;
};

// Loads the library (kept, as a TM keeps its resource managers for the life of the process)
// and finds the switch of tm. False with the reason in *error.
bool load_library(const std::string &path, TmKind tm, Library *lib, std::string *error);
// Unloads it once every resource manager is closed: the demo, when the library's open log
// keeps its work directory from being removed.
void unload_library(Library *lib);

// The XA calls through the switch. When `out` is set every call is printed as one line,
// "  xa_start(rmid 1, XID, TMNOFLAGS) -> XA_OK (0)", open strings with their passwords masked.
class Driver {
 public:
  Driver(const Library &lib, std::FILE *out) : lib_(lib), out_(out) {}

  int open(int rmid, const std::string &info, long flags = TMNOFLAGS);
  int close(int rmid, long flags = TMNOFLAGS);
  int start(const XID &xid, int rmid, long flags = TMNOFLAGS);
  int end(const XID &xid, int rmid, long flags = TMSUCCESS);
  int prepare(const XID &xid, int rmid, long flags = TMNOFLAGS);
  int commit(const XID &xid, int rmid, long flags = TMNOFLAGS);
  int rollback(const XID &xid, int rmid, long flags = TMNOFLAGS);
  int forget(const XID &xid, int rmid, long flags = TMNOFLAGS);
  int recover(XID *xids, long count, int rmid, long flags);

  const Library &library() const { return lib_; }

 private:
  // One verb that takes an XID, called through its switch slot and printed.
  int xid_call(const char *verb, int (*entry)(XID *, int, long), const XID &xid, int rmid,
               long flags);
  void print(const char *verb, const std::string &args, int rc);

  Library lib_;
  std::FILE *out_;
};

}  // namespace xatm

#endif
