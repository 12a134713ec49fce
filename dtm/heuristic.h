/*
 * heuristic.h: asking the server's transaction table how a branch ended.
 *
 * When an RPC says the server does not know a branch, an administrator may have completed it
 * by hand and left it in the table. The query reads its state: 65548 is a heuristic commit
 * (XA_HEURCOM), 65549 a heuristic rollback (XA_HEURRB), any other state XAER_PROTO (the
 * branch exists, which contradicts the RPC), no row XAER_NOTA. XAER_INVAL means no query was
 * made: the LRM has option 11 (the server reports heuristics in the RPC results, or has no
 * table). XAER_RMERR: the answer could not be read; XAER_RMFAIL: the query could not be
 * sent or its results were of an unexpected kind or broke off. Results that ended without a
 * row result count as no row.
 *
 * The command's results are always consumed before returning, so the next request starts on
 * a clean command. The serialization mutex is given up only while waiting for the server.
 */
#ifndef ZORXA_DTM_HEURISTIC_H
#define ZORXA_DTM_HEURISTIC_H

#include "conn/connection.h"

inline constexpr int32_t XA_DTM_STATE_HEURCOM = 0x1000C;
inline constexpr int32_t XA_DTM_STATE_HEURRB = 0x1000D;

int xa_dtm_check_heur(XA_CONNECTION *conn, const XID *xid);

#endif
