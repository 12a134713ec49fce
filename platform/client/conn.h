/*
 * conn.h: the connection and command records.
 */
#ifndef ZORCLI_CONN_H
#define ZORCLI_CONN_H

#include <mutex>

#include "platform/client/internal.h"

// A connection handle from ct_con_alloc until ct_con_drop.
struct cs_connection {
  CS_CONTEXT *ctx = nullptr;
  std::mutex mu;  // guards everything below and the connection's commands
  zorcli::MsgSink sink;
};

#endif
