/*
 * embedded.h: the embedded servers of this process.
 *
 * A server whose interfaces line names the `embedded` transport runs inside the process: one
 * engine per database file, opened by the first connection to it (or by one of the calls
 * below) and shared by every connection and context of the process until the process ends
 * or embedded_close() is called.
 *
 * Names resolve as ct_connect resolves them: through the context's CS_IFILE, else the default
 * interfaces file (docs/interfaces-file.md). A null context uses the default file.
 */
#ifndef ZORCLI_EMBEDDED_H
#define ZORCLI_EMBEDDED_H

#include "zorcli/zorcli.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds a login to the embedded server (opening it when needed), for setting up a server
 * before its first use. dtm: whether the user may use the DTM RPCs. CS_FAIL when the name does
 * not resolve to an embedded server, the file cannot be opened, or the user exists. */
ZORCLI_API CS_RETCODE zorcli_embedded_add_user(CS_CONTEXT *ctx, const char *server,
                                               const char *user, const char *password, CS_BOOL dtm);

#ifdef __cplusplus
}

#include <memory>
#include <string>

namespace qvs {
class Engine;
}

namespace zorcli {

/* The engine of an embedded server, opened when needed: for tests and tools that administer
 * it (users, fault injection). Null with the reason in *error when there is none. */
ZORCLI_API std::shared_ptr<qvs::Engine> embedded_engine(CS_CONTEXT *ctx, const char *server,
                                                        std::string *error = nullptr);

/* Closes the embedded server's engine (crash: as if the process died, keeping only what is
 * durable) and forgets it; connections to it are dead from then on, and the next connection
 * opens the file again. False when the server is not open. */
ZORCLI_API bool embedded_close(CS_CONTEXT *ctx, const char *server, bool crash);

}  // namespace zorcli
#endif

#endif
