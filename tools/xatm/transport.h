/*
 * transport.h: which transport the server of an open string's LRM is reached through, read
 * from the configuration as the library and the client library read it.
 */
#ifndef ZORXA_TOOLS_XATM_TRANSPORT_H
#define ZORXA_TOOLS_XATM_TRANSPORT_H

#include <string>

namespace xatm {

struct ServerRoute {
  std::string server;     // the LRM's server: -S of the open string, else its [xa] section's
  std::string transport;  // "embedded", "tcp", ...: the second word of its interfaces line
};

// The route of the LRM named by the open string's -N: xa_config from XACONFIGFILE (or under
// ZORLEX), the interfaces file from its [all] CS_IFILE property, else QVS_INTERFACES,
// ZORLEX/interfaces, ./interfaces. An empty transport when it cannot be told; the library
// itself then decides, at its open.
ServerRoute server_route(const std::string &open_string);

}  // namespace xatm

#endif
