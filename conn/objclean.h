/*
 * objclean.h: removing what an application left in the object store for a connection.
 *
 * While a branch runs, the application records in the object store the cursors it declares
 * (type 2: LRM name, cursor name; the cursor's command; optionally a mapping that names the
 * dynamic statement the cursor was opened on), the dynamic statements it prepares (type 3:
 * LRM name, statement name) and the mappings themselves (type 99: statement name, cursor
 * name), all under the calling thread's key; the LRM has a cursor table entry (type 99: LRM
 * name). When the branch is detached from the connection, xc_obj_cln_curs closes and
 * deallocates every such cursor, deallocates the statement its mapping names and clears all
 * these entries, so nothing survives into the next branch served by the connection. Only
 * entries that hold this connection are touched: another branch's cursors under the same key
 * (MTS and Tuxedo give every thread one key) are left alone.
 *
 * Only a cursor whose name cannot be read stops the clean-up; every other failure is logged
 * and the clean-up goes on. A cursor object that cannot be cleared is left in the store and
 * ends the walk (the next lookup would only find it again).
 *
 * Runs on the verb's thread under the serialization mutex, which it keeps during its network
 * calls.
 */
#ifndef ZORXA_CONN_OBJCLEAN_H
#define ZORXA_CONN_OBJCLEAN_H

#include <cstddef>

#include "conn/connection.h"
#include "zorcli/zorcli.h"

// The dynamic-statement mapping stored with a cursor object: exactly this many bytes, the
// statement name at XC_MAPPING_NAME (up to CS_OBJ_NAME bytes), its length as a native
// signed 32-bit integer at XC_MAPPING_NAMELEN.
inline constexpr int XC_MAPPING_LEN = 276;
inline constexpr size_t XC_MAPPING_NAME = 16;
inline constexpr size_t XC_MAPPING_NAMELEN = 272;

// Output size of xc__obj_hex as the object dump uses it.
inline constexpr size_t XC_OBJ_HEX_SIZE = 129;

// CS_SUCCEED, or CS_FAIL when a cursor's name cannot be read. ctx is the global context.
CS_RETCODE xc_obj_cln_curs(CS_CONTEXT *ctx, XA_CONNECTION *conn);

// Closes (open cursor) or deallocates (closed cursor) the cursor of cmd, sends that and
// drops cmd. Returns the status of the last client call made; CS_FAIL when the cursor's
// status cannot be read or the cursor is neither open nor closed (nothing done then).
CS_RETCODE xc__obj_curs_dealloc(CS_COMMAND *cmd);

// Deallocates the dynamic statement that mapping (XC_MAPPING_LEN bytes) names, when it is
// in the store, and clears its statement and mapping entries. cursor_name is the cursor's
// object name with its first name set to the cursor's name. Always CS_SUCCEED.
CS_RETCODE xa__obj_cln_dynsql(CS_CONTEXT *ctx, XA_CONNECTION *conn, const CS_BYTE *mapping,
                              CS_OBJNAME *cursor_name, CS_OBJDATA *cursor_data);

// Deallocates the statement name->first_name on data->command and drops that command.
// Returns the status of the command drop.
CS_RETCODE xa__obj_dynsql_drop(XA_CONNECTION *conn, const CS_BYTE *mapping, CS_OBJNAME *name,
                               CS_OBJDATA *data);

// Writes the records (either may be null) to the log under the title; the record lines
// appear only with the "v" trace flag.
void xc__obj_log(const char *title, const CS_OBJNAME *name, const CS_OBJDATA *data);

// Renders length bytes into out (size bytes, terminated): CS_NULLTERM copies them as text;
// a positive length gives upper-case hex pairs with "." after every fourth byte but the last,
// stopping before the text could outgrow out; any other length gives the empty text.
void xc__obj_hex(const void *bytes, CS_INT length, char *out, size_t size);

#endif
