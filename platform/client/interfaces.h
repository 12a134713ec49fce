/*
 * interfaces.h: server names to addresses, through the interfaces file
 * (docs/interfaces-file.md).
 */
#ifndef ZORCLI_INTERFACES_H
#define ZORCLI_INTERFACES_H

#include <string>

#include "platform/client/internal.h"
#include "platform/client/transport.h"

namespace zorcli {

// The file to read: `ifile` when not empty, else $QVS_INTERFACES, else $ZORLEX/interfaces,
// else ./interfaces.
std::string interfaces_path(const std::string &ifile);

// Finds `server` in the interfaces file at `path`. On failure returns false with the client
// error and its detail text.
bool resolve_server(const std::string &path, const std::string &server, Address *out, Err *error,
                    std::string *detail);

}  // namespace zorcli

#endif
