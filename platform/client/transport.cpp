/*
 * transport.cpp: the table of transports.
 */
#include "platform/client/transport.h"

#include <cstring>

namespace zorcli {

namespace {

struct TransportDef {
  const char *name;
  LoginResult (*login)(const Address &, const Credentials &);
};

constexpr TransportDef kTransports[] = {
    {"embedded", embedded_login},  // the engine in this process
    {"tcp", tcp_login},            // a qvsd daemon
};

}  // namespace

LoginResult transport_login(const Address &address, const Credentials &who) {
  for (const TransportDef &t : kTransports) {
    if (address.transport == t.name) return t.login(address, who);
  }
  LoginResult r;
  r.error = Err::kTransportUnavailable;
  r.detail = address.transport;
  return r;
}

}  // namespace zorcli
