/*
 * Runs the XA and work calls of one TM process and writes a journal line for each. The library and
 * switch are loaded first, since opening, closing and work all use them. Those three go through
 * call, which runs the hooks, journals the result and updates open_. ensure_open also fills ctx_,
 * through which work later finds the connection published for its thread.
 */
#include "tests/torture/xa_side.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "tests/torture/torture.h"
#include "tools/xatm/app.h"
#include "tools/xatm/road.h"

namespace torture {

namespace {

std::string open_string(int rmid) {
  // rmids count from 1 and the table from 0, so rmid 2 takes kServers[1], bank_b.
  const ServerSpec &s = kServers[rmid - 1];
  return std::string("-N") + s.lrm + " -U" + kTmUser + " -P" + kTmPassword;
}

}  // namespace

void journal_append(int fd, const std::string &line) {
  const std::string l = line + "\n";
  // One write per line: O_APPEND keeps lines whole between processes, and nothing waits in
  // a buffer for a SIGKILL to lose.
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
    std::fprintf(stderr, "torture: journal write failed\n");
  }
}

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

XID make_xid(const std::string &gtrid, int server) {
  return xatm::xatm_xid(gtrid, std::string(1, kServers[server].account));
}

std::string gtrid_text(const XID &xid) {
  const long g = xid.gtrid_length;
  // The gtrid in data is counted, not NUL-terminated, so its length must be in range before it is
  // copied.
  if (g < 0 || g > MAXGTRIDSIZE) return "?";
  return std::string(xid.data, static_cast<size_t>(g));
}

bool XaSide::load(const std::string &lib, const std::string &tm, std::string *error) {
  xatm::TmKind kind;
  if (!xatm::parse_tm(tm, &kind)) {
    *error = "unknown TM kind " + tm;
    return false;
  }
  if (!xatm::load_library(lib, kind, &lib_, error)) return false;
  xa_ = xatm::Driver(lib_, nullptr);
  return true;
}

int XaSide::call(const std::string &verb, int rmid, const std::string &gtrid,
                 const std::function<int()> &fn) {
  if (before) before(verb, rmid);
  const int rc = fn();
  const std::string word = judge ? judge(verb, rmid, gtrid, rc) : "";
  journal_append(journal_, "C " + proc_ + " " + verb + " " + std::to_string(rmid) + " " +
                               (gtrid.empty() ? "-" : gtrid) + " " + std::to_string(rc) + " " +
                               std::to_string(wall_ms()) + (word.empty() ? "" : " " + word));
  if (rc == XAER_RMFAIL) open_[rmid] = false;
  // A close clears the flag whatever rc was, so the next ensure_open opens again.
  if (verb == "close") open_[rmid] = false;
  if (after) after(verb, rmid);
  return rc;
}

bool XaSide::ensure_open(int rmid, int wait_ms) {
  if (open_[rmid]) return true;
  const std::string info = open_string(rmid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (call("open", rmid, "", [&] { return xa_.open(rmid, info); }) == XA_OK) {
      open_[rmid] = true;
      return lib_.ctxinit(info.c_str(), &ctx_) == CS_SUCCEED;
    }
    // Checked after an attempt, so wait_ms 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void XaSide::close_all() {
  for (auto &[rmid, open] : open_) {
    // call only changes the value of a key already in the map, so the loop's iterator stays valid.
    if (open) call("close", rmid, "", [&, r = rmid] { return xa_.close(r); });
  }
}

bool XaSide::work(int server, const std::string &gtrid, const std::string &text) {
  const int rc = call("work", kServers[server].rmid, gtrid, [&] {
    CS_CONNECTION *conn = xatm::published_connection(ctx_, kServers[server].lrm, "");
    if (conn == nullptr) return -1;
    const xatm::CommandResult r = xatm::run_command(conn, text);
    // A command that ran but did not report exactly one row counts as failed.
    return r.ok && r.row_count == 1 ? 0 : -1;
  });
  return rc == 0;
}

}  // namespace torture
