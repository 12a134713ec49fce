/*
 * lost.h: has the client library given up on a connection?
 *
 * A request that fails on a connection the client library has marked dead says nothing
 * about the server's answer, only that the resource manager cannot be reached: the verbs
 * answer XAER_RMFAIL for it, where a server that answered and refused gets XAER_RMERR or
 * XAER_INVAL.
 */
#ifndef ZORXA_CONN_LOST_H
#define ZORXA_CONN_LOST_H

#include "conn/connection.h"

// True when the record's client connection exists and is marked dead.
bool xc_conn_lost(const XA_CONNECTION *conn);

#endif
