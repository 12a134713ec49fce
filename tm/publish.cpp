/*
 * publish.cpp: the object-store entry through which the application finds its connection.
 */
#include <cstring>

#include "config/client_state.h"
#include "config/lrminfo.h"
#include "tm/family.h"

namespace xatm {

// Fills the parts of the name common to all adapters and leaves first name and thread as unused.
// Callers overwrite those afterwards: MTS sets the first name, TXS and Tuxedo set the thread.
void publish_record(const XA_CONNECTION *conn, CS_OBJNAME *name, CS_OBJDATA *data) {
  std::memset(name, 0, sizeof *name);
  name->thinkexists = CS_FALSE;
  name->object_type = CS_CONNECTNAME;
  const char *lrm_name = conn->xc_lrm->lrm_name;
  // The length is bounded by the field, so a name that fills it without a terminator is still
  // copied whole.
  size_t len = strnlen(lrm_name, sizeof conn->xc_lrm->lrm_name);
  std::memcpy(name->last_name, lrm_name, len);
  name->lnlen = static_cast<CS_INT>(len);
  name->fnlen = CS_UNUSED;
  name->scope = nullptr;
  name->scopelen = CS_UNUSED;
  name->thread = nullptr;
  name->threadlen = CS_UNUSED;

  // Clearing an entry needs only the name, so callers pass null here.
  if (!data) return;
  std::memset(data, 0, sizeof *data);
  data->actuallyexists = CS_FALSE;
  data->connection = conn->xc_conn;
  data->command = conn->xc_cmd;
  data->buffer = nullptr;
  data->buflen = CS_UNUSED;
}

CS_RETCODE publish_set(CS_OBJNAME *name, CS_OBJDATA *data) {
  return cs__objects(xal_global_context, CS_SET, name, data);
}

CS_RETCODE publish_clear(CS_OBJNAME *name) {
  return cs__objects(xal_global_context, CS_CLEAR, name, nullptr);
}

}  // namespace xatm
