/*
 * messages.h: the server messages the engine raises, numbered once.
 *
 * Internal to the engine. Texts are printf formats with at most one %s (a name or key,
 * already bounded by the caller). Numbers are this server's own; docs/server.md lists them.
 */
#ifndef QVS_MESSAGES_H
#define QVS_MESSAGES_H

#include <cstdint>
#include <string_view>

#include "qvs/reply.h"

namespace qvs {

enum class Msg : uint8_t {
  kLoginFailed,
  kLoginsRefused,
  kUnknownProcedure,
  kMissingParameter,
  kBadParameterType,
  kUnknownParameter,
  kDuplicateParameter,
  kDtmDisabled,
  kBadQueryType,
  kSyntax,
  kTooLong,
  kDuplicateKey,
  kNotANumber,
  kOverflow,
  kLockTimeout,
  kCancelled,
  kBranchAborted,
  kNoSystransactions,
  kNoSuchCursor,
  kCursorExists,
  kCursorNotOpen,
  kCursorOpen,
  kNoSuchStatement,
  kStatementExists,
  kArgumentCount,
  kNotAdmin,
  kAdminFailed,
  kStorage,
};

struct MsgDef {
  int32_t number;
  int32_t severity;
  const char *text;
};

// Indexed by Msg.
inline constexpr MsgDef kMessages[] = {
    /* kLoginFailed        */ {30001, 14, "Login failed."},
    /* kLoginsRefused      */ {30002, 14, "The server is not accepting logins."},
    /* kUnknownProcedure   */ {30003, 16, "Stored procedure '%s' not found."},
    /* kMissingParameter   */
    {30004, 16, "Procedure expects parameter '%s', which was not supplied."},
    /* kBadParameterType   */ {30005, 16, "Parameter '%s' has the wrong data type."},
    /* kUnknownParameter   */ {30006, 16, "'%s' is not a parameter of this procedure."},
    /* kDuplicateParameter */ {30007, 16, "Parameter '%s' was supplied more than once."},
    /* kDtmDisabled        */ {30008, 16, "Distributed transaction management is not enabled."},
    /* kBadQueryType       */ {30009, 16, "Unknown query type '%s'."},
    /* kSyntax             */ {30010, 15, "Incorrect syntax near '%s'."},
    /* kTooLong            */ {30011, 15, "The name or text starting with '%s' is too long."},
    /* kDuplicateKey       */ {30012, 14, "Attempt to insert duplicate key '%s'."},
    /* kNotANumber         */ {30013, 16, "The value of key '%s' is not a number."},
    /* kOverflow           */ {30014, 16, "Arithmetic overflow on key '%s'."},
    /* kLockTimeout        */
    {30015, 17, "Could not acquire a lock on key '%s' within the lock wait period."},
    /* kCancelled          */ {30016, 10, "The request was cancelled."},
    /* kBranchAborted      */ {30017, 16, "Transaction branch '%s' has been aborted."},
    /* kNoSystransactions  */ {30018, 16, "master..systransactions not found."},
    /* kNoSuchCursor       */ {30019, 16, "Cursor '%s' does not exist."},
    /* kCursorExists       */ {30020, 16, "Cursor '%s' already exists."},
    /* kCursorNotOpen      */ {30021, 16, "Cursor '%s' is not open."},
    /* kCursorOpen         */ {30022, 16, "Cursor '%s' is already open."},
    /* kNoSuchStatement    */ {30023, 16, "Dynamic statement '%s' does not exist."},
    /* kStatementExists    */ {30024, 16, "Dynamic statement '%s' already exists."},
    /* kArgumentCount      */
    {30025, 16, "Dynamic statement '%s' was given the wrong number of arguments."},
    /* kNotAdmin           */ {30026, 14, "Permission denied: '%s' needs the administrator right."},
    /* kAdminFailed        */ {30027, 16, "Administration command failed: %s."},
    /* kStorage            */ {30028, 21, "The database file could not be written: %s."},
};

// The message, its %s replaced by arg (cut to 64 bytes so that no text grows without bound).
ServerMessage make_message(Msg id, std::string_view server, std::string_view arg = {},
                           std::string_view proc = {});

}  // namespace qvs

#endif
