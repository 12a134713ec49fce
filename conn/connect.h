/*
 * connect.h: turning an XA_CONNECTION into a working client connection and back.
 *
 * xc_connect, in this order, and undoing what it made on any failure:
 *   1. allocate the client connection on the global context;
 *   2. read the LRM's configured settings (capabilities, properties, options);
 *   3. apply the built-in and configured settings that go before the login;
 *   4. put the library's message callbacks on the connection, so the login and the check
 *      below reach the log;
 *   5. log in (xa__conn_connect), retrying once without failover after a plain refusal;
 *   6. give the adapter its per-connection set-up (the MTS statement counter);
 *   7. apply the settings that go after the login and allocate the command handle;
 *   8. let the readiness check decide whether the server can serve XA on it;
 *   9. give the connection back its own message handling.
 *
 * xc_close never fails: each step that fails is logged and the rest still runs, and the
 * record ends XC_CLOSED with no client connection. It gives up the serialization mutex
 * around the network work (cancel, close, drop) and takes it back before it touches the
 * record again.
 *
 * All functions run inside an XA verb, under the serialization mutex. The password of the
 * LRM is handed to the client library and never written to the log.
 */
#ifndef ZORXA_CONN_CONNECT_H
#define ZORXA_CONN_CONNECT_H

#include <cstdint>

#include "conn/connection.h"
#include "zorcli/zorcli.h"

// Capacities of the per-connect settings lists, end marker included.
inline constexpr int XC_CONNECT_CAPABILITIES = 90;
inline constexpr int XC_CONNECT_PROPERTIES = 10;
inline constexpr int XC_CONNECT_OPTIONS = 10;

// XA_OK with xc_conn and xc_cmd set; XAER_RMERR (client or configuration failure),
// XAER_INVAL (the server answered the readiness check and is not fit for DTM) or
// XAER_RMFAIL (the connection was lost during the check) with both left null.
int xc_connect(XA_CONNECTION *conn);

// Sets the application name, user and password from the LRM and logs in to its server.
// Returns CS_SUCCEED or the status of the call that failed.
CS_RETCODE xa__conn_connect(XA_CONNECTION *conn);

// Replaces the client connection of conn in place (close, then connect again), keeping the
// library's callbacks installed on the new connection and the saved callbacks of the old
// one. The record stays XC_CLOSING (a working state) until the new connection stands.
// XA_OK: *out = conn, XC_RESERVED. Otherwise xc_connect's error (XAER_RMFAIL when the rmid
// was closed meanwhile), *out null, conn left XC_CLOSED and given back (xc_release) for the
// next xc_get to free: the caller must not touch it again. rmid is not used.
int xc_reopen_conn(int32_t rmid, XA_CONNECTION *conn, XA_CONNECTION **out);

// Closes and drops the client connection of conn; always XA_OK. A record without a client
// connection is left as it is. A client connection that cannot be dropped is kept aside for
// xc_drop_undropped.
int xc_close(XA_CONNECTION *conn);

// Closes by force and drops the client connections that earlier closes could not drop, so
// that they give their slots of the client context back. xc_connect calls it first.
void xc_drop_undropped();

#endif
