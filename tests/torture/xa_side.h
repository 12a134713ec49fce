/*
 * xa_side.h: a TM process's hold on the library: the switch table of one kind of TM, both
 * rmids opened on demand, and every call written to the journal.
 */
#ifndef ZORXA_TESTS_TORTURE_XA_SIDE_H
#define ZORXA_TESTS_TORTURE_XA_SIDE_H

#include <functional>
#include <map>
#include <string>

#include "tools/xatm/driver.h"
#include "zorcli/zorcli.h"

namespace torture {

XID make_xid(const std::string &gtrid, int server);
std::string gtrid_text(const XID &xid);

class XaSide {
 public:
  // proc names the process in the journal ("tm", "rec"); journal is an O_APPEND descriptor.
  XaSide(const std::string &proc, int journal) : proc_(proc), journal_(journal) {}

  bool load(const std::string &lib, const std::string &tm, std::string *error);

  // A hook run around every call: before(verb, rmid), after(verb, rmid). The TM's faults.
  std::function<void(const std::string &, int)> before, after;
  // judge(verb, rmid, gtrid, rc) before the call is journaled: a word added to its line
  // ("expected": a refusal the TM's own threads explain), or "".
  std::function<std::string(const std::string &, int, const std::string &, int)> judge;

  // Runs fn as the XA call `verb` of rmid, journals its result and remembers that an
  // XAER_RMFAIL closed the rmid.
  int call(const std::string &verb, int rmid, const std::string &gtrid,
           const std::function<int()> &fn);

  // Opens rmid (the library closes it after XAER_RMFAIL), trying for up to wait_ms.
  bool ensure_open(int rmid, int wait_ms);
  void close_all();

  // The application's command in the branch of server on the connection published for the
  // calling thread (TXS and TXS2 publish one for each thread).
  bool work(int server, const std::string &gtrid, const std::string &text);

  xatm::Driver &xa() { return xa_; }

 private:
  std::string proc_;
  int journal_;
  xatm::Library lib_;
  xatm::Driver xa_{xatm::Library{}, nullptr};
  CS_CONTEXT *ctx_ = nullptr;
  std::map<int, bool> open_;
};

}  // namespace torture

#endif
