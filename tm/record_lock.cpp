/*
 * record_lock.cpp: the record locks carried by registry and connection records.
 *
 * They never block: the serialization mutex around every verb already orders access, so
 * these only mark who took a record and must give it back. Any id but -1 is a bug in the
 * caller, reported where it is seen.
 */
#include "log/xalog.h"
#include "tm/adapter.h"

namespace {

constexpr int kRecordLockId = -1;

int check_id(const char *fn, int id) {
  if (id == kRecordLockId) return 1;
  XALOG(XALOG_ERROR, fn, "Bad mutex ID");
  return 0;
}

}  // namespace

int _zorxadummy_create_mutex() {
  return kRecordLockId;
}

int _zorxadummy_take_mutex(int id) {
  return check_id("_zorxadummy_take_mutex", id);
}

int _zorxadummy_release_mutex(int id) {
  return check_id("_zorxadummy_release_mutex", id);
}

int _zorxadummy_delete_mutex(int id) {
  return check_id("_zorxadummy_delete_mutex", id);
}
