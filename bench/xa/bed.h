/*
 * bed.h: what the XA benchmarks stand on: a demo work directory with its embedded servers,
 * a DTM login on the first one, libzorxa.so loaded as a TM loads it and that server's rmid
 * opened through the TUX switch.
 */
#ifndef ZORXA_BENCH_XA_BED_H
#define ZORXA_BENCH_XA_BED_H

#include <string>

#include "tools/xatm/app.h"
#include "tools/xatm/driver.h"
#include "tools/xatm/road.h"
#include "tools/xatm/workdir.h"

namespace xabench {

struct Bed {
  xatm::DemoDir dir;
  xatm::AdminContext admin;
  xatm::Library lib;
  xatm::RoadTarget target;  // the first server's rmid, LRM and the library's client context
  std::string error;
  bool ready = false;
};

// Lays out the bed in work_dir (a new folder under $TMPDIR when empty), runs `setup` (each
// an admin command, such as "insert counter 0") on the first server and opens its rmid.
// False with the reason in b->error.
bool open_bed(const std::string &work_dir, const std::string &library,
              std::initializer_list<const char *> setup, Bed *b);

// Closes the rmid when it was opened, closes the servers and removes the work directory.
void close_bed(Bed *b);

}  // namespace xabench

#endif
