/*
 * proxy.h: a frame-aware TCP proxy between the TM and one qvsd, with one armed fault.
 *
 * Frames pass whole in both directions. Armed "cut", the k-th request frame a client sends is
 * forwarded, the server's reply to it is swallowed and both connections are closed: the
 * server carried the request out and the client never hears of it. Armed "sever", the k-th
 * request frame is not forwarded and both connections are closed: the client cannot tell
 * this from a cut, the server never saw the request. Armed "kill", the k-th request frame
 * is forwarded and the given process is SIGKILLed before anything more passes. Armed with a
 * hook, the hook runs just before the k-th request frame is forwarded. Armed "refuse", every
 * new connection is closed at once, as if the server could not be reached, until disarmed.
 *
 * Faults queue up: arm() replaces the queue, then() adds a fault that is armed once the one
 * before it fired, its k counted from there. Two faults inside one verb are armed that way.
 * The server's port may change (a restart); new connections go to the current one.
 */
#ifndef ZORXA_TESTS_TORTURE_PROXY_H
#define ZORXA_TESTS_TORTURE_PROXY_H

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace torture {

class Proxy {
 public:
  enum class Arm { kNone, kCut, kSever, kKill, kHook, kRefuse };

  Proxy() = default;
  ~Proxy();
  Proxy(const Proxy &) = delete;
  Proxy &operator=(const Proxy &) = delete;

  // Listens on a free loopback port; false when it cannot.
  bool start(int upstream_port);
  int port() const { return port_; }
  void set_upstream(int port) { upstream_ = port; }
  // The fault fires at the k-th request frame from now (k >= 1), in place of any queued.
  void arm(Arm what, pid_t victim = -1, int k = 1);
  // Runs hook (on the proxy's thread) just before the k-th request frame from now is
  // forwarded: the server's own faults can be aimed at one request that way.
  void arm_hook(std::function<void()> hook, int k);
  // Queues a fault behind the armed ones: it fires at the k-th request frame after the
  // fault before it fired.
  void then(Arm what, pid_t victim = -1, int k = 1);
  void disarm();
  // How often an armed fault fired (a refusal counts once however many it refused).
  int fired() const { return fired_; }
  // Closes every connection and the listener.
  void stop();

 private:
  void accept_loop();
  void serve(int client);
  struct Armed {
    Arm what = Arm::kNone;
    pid_t victim = -1;
    int skip = 0;  // request frames to let pass before it fires
    std::function<void()> hook;
  };
  // The armed fault, taken by the first request that passes; kNone when none is armed.
  Arm take(pid_t *victim, std::function<void()> *hook);
  // Whether a new connection is to be refused now.
  bool refusing();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> upstream_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> fired_{0};
  std::mutex mu_;         // guards the fields below
  std::deque<Armed> q_;   // the front one is armed
  bool refused_ = false;  // the armed refusal has refused a connection
  std::set<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace torture

#endif
