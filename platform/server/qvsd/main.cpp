// qvsd: a QVS server over TCP. Usage and protocol: docs/qvsd.md.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "log.h"
#include "options.h"
#include "qvs/engine.h"
#include "server.h"

// Runs the daemon from start to stop: it reads the options, opens the log and the engine, binds
// the listener, then accepts on a second thread while this one waits for SIGTERM or SIGINT. A bad
// command line exits with 2, a failed start with 1.
int main(int argc, char **argv) {
  // Signals are taken by sigwait below, never by a handler running on some thread; the mask
  // is set before any thread starts so that every thread inherits it.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  qvsd::Options options;
  std::string error;
  if (!qvsd::parse_command_line(argc, argv, &options, &error)) {
    std::fprintf(stderr, "qvsd: %s\n%s", error.c_str(), qvsd::kUsage);
    return 2;
  }
  if (options.help) {
    std::fputs(qvsd::kUsage, stdout);
    return 0;
  }
  qvsd::Log log;
  if (!log.open(options.log, &error)) {
    std::fprintf(stderr, "qvsd: %s\n", error.c_str());
    return 1;
  }
  options.engine.register_name = false;
  options.engine.log = [&log](const std::string &line) { log.line("%s", line.c_str()); };
  const std::string name = options.engine.server_name;
  std::shared_ptr<qvs::Engine> engine = qvs::Engine::open(options.db, options.engine, &error);
  // Done before the result is tested, so the passwords in options are overwritten on failure too.
  for (qvs::User &u : options.engine.users) std::fill(u.password.begin(), u.password.end(), 0);
  if (!engine) {
    log.line("cannot open %s: %s", options.db.c_str(), error.c_str());
    return 1;
  }
  qvsd::Server server(engine, &log, options.limits);
  if (!server.listen(options.host, options.port, &error)) {
    log.line("%s", error.c_str());
    engine->close();
    return 1;
  }
  log.line("server %s on %s: listening on %s", name.c_str(), options.db.c_str(),
           server.address().c_str());
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);

  std::thread acceptor([&server] { server.run(); });
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  log.line("%s: stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  // The order matters: stop() ends run(), the join waits until the connection threads are done,
  // and only then is the engine they use closed.
  server.stop();
  acceptor.join();
  engine->close();
  log.line("stopped");
  return 0;
}
