/*
 * ownership.h: who holds a connection record, and what a verb that held one answers when its
 * rmid was closed meanwhile.
 *
 * A record handed out by xc_get or xc_open is held by that one caller until it gives it back.
 * A close of the rmid never takes a held record: it marks it "closed under" its holder and
 * waits (XC_HELD_WAIT_MS at most) for the holder to give it back. The holder then finishes:
 * it gives the record back together with its own result and what the server told it, and
 * learns the code its verb returns (xc_closed_under_code):
 *
 *   closed under   what the verb got                          code returned
 *   no             anything                                   its own result
 *   yes            a reply, nothing left on the record         its own result (a reply wins)
 *   yes            a reply, but state left on the record       XAER_RMFAIL
 *                  (a branch associated or suspended there,
 *                  an open recovery scan)
 *   yes            no reply (XAER_RMFAIL or XAER_RMERR)        XAER_RMFAIL
 *
 * A marked record given back while no close waits for it any more (the close gave up,
 * answering XAER_RMERR or XAER_PROTO and leaving the rmid open) is closed at once when it is
 * idle, so that it is never handed out again (the next lookup frees it); one that still holds
 * a branch or an open scan loses its mark and is the TM's again.
 *
 * A verb on an rmid that another thread's verb closed (or is closing) by the connection-failure
 * rule, under the calling thread's key, finds no LRM and answers XAER_RMFAIL, not XAER_INVAL
 * (xc_refusal): its thread was never told that the rmid failed, and the TM must open it again.
 * The thread whose verb failed was told, and hears XAER_INVAL as for any rmid not open. The
 * mark lasts until the rmid is opened again under that key.
 *
 * Everything here runs under the serialization mutex.
 */
#ifndef ZORXA_CONN_OWNERSHIP_H
#define ZORXA_CONN_OWNERSHIP_H

#include <cstdint>

#include "conn/connection.h"

// The one bound on waiting for a record another verb holds: a lookup for its XID, a close for
// the records of other threads' verbs and an open for a close in progress wait this long, in
// looks this far apart, without the serialization mutex. Any verb that keeps a record held
// across pauses of its own stays below it.
inline constexpr uint32_t XC_HELD_POLL_MS = 10;
inline constexpr uint32_t XC_HELD_WAIT_MS = 30000;
inline constexpr int XC_HELD_POLLS = static_cast<int>(XC_HELD_WAIT_MS / XC_HELD_POLL_MS);

// What a verb's work on its held record came to.
enum class XcReply : uint8_t {
  kNone,       // no answer came: nothing was sent, or the connection failed under the request
  kAnswered,   // the server answered, and nothing of the branch stays on the record
  kStateLeft,  // the server answered, and the record would keep state (branch, open scan)
};

// The reply kind of a verb's result: XAER_RMFAIL and XAER_RMERR came without a usable answer.
XcReply xc_reply_of(int rc, bool state_left);

// The table above: the code a verb answers after it held a record.
int xc_closed_under_code(int rc, XcReply reply, bool closed_under);

// Gives a held record back. True when its rmid was closed while it was held; the record is then
// left for the waiting close, or settled as above when no close waits for it any more.
bool xc_release(XA_CONNECTION *conn);

// Gives conn back with the verb's result and returns the code the verb answers.
int xc_finish(XA_CONNECTION *conn, int rc, bool state_left = false);

// Identifies the calling thread for as long as it lives (XC_GET_OWN, xc_thread, xc_holder).
const void *xc_thread_token();

// The code of a verb whose lookup found no LRM for rmid: XAER_RMFAIL when another thread's verb
// closed it by the connection-failure rule under the calling thread's key (or is closing it),
// XAER_INVAL otherwise.
int xc_refusal(int32_t rmid);
// The connection-failure rule's close of rmid begins, under the calling thread's key.
void xc_note_failed_close(int32_t rmid);
// rmid is open again under the calling thread's key, or its failed close gave up.
void xc_forget_failed_close(int32_t rmid);

#endif
