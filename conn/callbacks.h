/*
 * callbacks.h: the library's message callbacks, put on a connection while the library works
 * on it, and the connection's own message handling given back afterwards.
 *
 * A connection is in one of two modes:
 *   own mode      xc_climsg_cb and xc_srvmsg_cb are null; the connection's callbacks are the
 *                 application's, the client library's inline handlers, or none;
 *   library mode  xaclientmsg_cb and xaservermsg_cb are installed and the callbacks they
 *                 replaced are saved in the record.
 * xc_install_callbacks goes from own mode to library mode, xc_deinstall_callbacks back.
 * Saved inline handlers (or none) come back as inline handling with its stored messages
 * discarded; saved application callbacks are put back as they were.
 *
 * The inline handlers are the same functions for every connection of the process; they are
 * learned on the first install (xc_setup_ctdiagcb) and kept. They and the install/deinstall
 * run under the serialization mutex. The callbacks only write the log.
 */
#ifndef ZORXA_CONN_CALLBACKS_H
#define ZORXA_CONN_CALLBACKS_H

#include "conn/connection.h"
#include "zorcli/zorcli.h"

// The client library's inline handlers; null until learned (and after learning failed).
extern CS_CLIENTMSG_FUNC xc_diag_climsg_cb;
extern CS_SERVERMSG_FUNC xc_diag_srvmsg_cb;

// CS_SUCCEED, or the status of the client call that failed (the connection is then left
// part-way: the caller does not act on it).
CS_RETCODE xc_install_callbacks(XA_CONNECTION *conn);
// CS_SUCCEED, or the first failing status of the client-message half, else of the
// server-message half. A null conn returns CS_SUCCEED.
CS_RETCODE xc_deinstall_callbacks(XA_CONNECTION *conn);
// Learns the inline handlers that are still unknown, through the connection handle (which
// is switched to inline handling). CS_SUCCEED or the first failing status.
CS_RETCODE xc_setup_ctdiagcb(CS_CONNECTION *handle);

// Write a client or server message to the log; always CS_SUCCEED.
CS_RETCODE xaclientmsg_cb(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_CLIENTMSG *msg);
CS_RETCODE xaservermsg_cb(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_SERVERMSG *msg);

#endif
