// A raw client socket to qvsd on the loopback, for tests that speak the protocol by hand (or
// badly, or not at all), and a short text for each frame the server sends back.
#ifndef TESTS_SYSTEM_QVSD_WIRE_PEER_H
#define TESTS_SYSTEM_QVSD_WIRE_PEER_H

#include <cstdint>
#include <string>

class WirePeer {
 public:
  // Connects to 127.0.0.1:port, from another loopback address (such as "127.0.0.2") when
  // `from` names one: a client of another host, as the server sees it.
  explicit WirePeer(int port, const char *from = nullptr);
  ~WirePeer();
  WirePeer(const WirePeer &) = delete;
  WirePeer &operator=(const WirePeer &) = delete;

  bool connected() const { return connected_; }
  // The session id of the accepted login, the number of the last request sent.
  uint32_t session() const { return session_; }
  uint32_t last_seq() const { return seq_; }
  bool send(const std::string &bytes) const;

  // Each sends and returns next(): "ok" for an accepted login.
  std::string login(const std::string &user, const std::string &password,
                    const std::string &application = "limits");
  std::string language(const std::string &text);
  std::string dtm(const std::string &rpc, const std::string &name, int32_t status, int32_t flags);
  bool send_language(const std::string &text);

  // The next frame, within timeout_ms: "ok" (login accepted), "refused(N: TEXT)",
  // "error(TEXT)", "logout done", a reply as its items ("status(0) done", "rows(k,v,;) done",
  // "msg(N) fail", "dropped", prefixed "cancelled: " when it was), or "closed", "!timeout".
  std::string next(int timeout_ms);
  // The frames until the server closes the connection (bounded): "error(TEXT) ", else
  // "frameN " by type, then "closed".
  std::string frames_until_closed();

 private:
  int fd_ = -1;
  bool connected_ = false;
  uint32_t seq_ = 0;
  uint32_t session_ = 0;
};

#endif
