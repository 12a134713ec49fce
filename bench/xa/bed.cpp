/*
 * Builds the XA benchmarks' surroundings in stages and takes them down again. open_bed makes the
 * work directory, connects as the admin user and runs the setup commands before it loads the
 * library and opens the rmid, so the data is in place before any branch starts. The first stage to
 * fail ends the call, and ready is set only after the last one. close_bed reads that flag to
 * decide whether to close the rmid.
 */
#include "bench/xa/bed.h"

#include <stdlib.h>

#include <filesystem>

namespace xabench {

bool open_bed(const std::string &work_dir, const std::string &library,
              std::initializer_list<const char *> setup, Bed *b) {
  if (!xatm::make_demo_dir(work_dir, "", &b->dir, &b->error)) return false;
  const xatm::DemoRm &rm = b->dir.rms[0];
  // Set before the library is loaded and opened, replacing any value inherited from the caller's
  // environment.
  setenv("XACONFIGFILE", b->dir.xa_config.c_str(), 1);
  CS_CONNECTION *c = nullptr;
  if (!b->admin.init(b->dir.interfaces, &b->error) ||
      !b->admin.add_user(rm.server, b->dir.user, b->dir.password, true, &b->error) ||
      (c = b->admin.connect(rm.server, b->dir.user, b->dir.password, &b->error)) == nullptr) {
    return false;
  }
  for (const char *command : setup) {
    if (!xatm::run_command(c, command).ok) {
      b->error = std::string("\"") + command + "\" failed";
      return false;
    }
  }
  if (!xatm::load_library(library, xatm::TmKind::kTux, &b->lib, &b->error)) return false;
  if (xatm::Driver(b->lib, nullptr).open(rm.rmid, rm.open) != XA_OK) {
    b->error = "xa_open failed; see " + b->dir.log;
    return false;
  }
  b->target.rmid = rm.rmid;
  b->target.lrm = rm.lrm;
  if (b->lib.ctxinit(rm.open.c_str(), &b->target.ctx) != CS_SUCCEED) {
    b->error = "no client context";
    return false;
  }
  b->ready = true;
  return true;
}

void close_bed(Bed *b) {
  if (b->ready) xatm::Driver(b->lib, nullptr).close(b->target.rmid);
  for (const xatm::DemoRm &rm : b->dir.rms) b->admin.close_server(rm.server);
  std::error_code ec;
  if (!b->dir.dir.empty()) std::filesystem::remove_all(b->dir.dir, ec);
}

}  // namespace xabench
