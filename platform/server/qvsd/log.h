/*
 * log.h: qvsd's log: one line per event, to a file (appended) or the standard error stream,
 * flushed at every line. Lines are "YYYY-mm-dd HH:MM:SS.mmm qvsd[PID]: TEXT". Callers never
 * pass a password. Thread-safe.
 */
#ifndef QVSD_LOG_H
#define QVSD_LOG_H

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace qvsd {

class Log {
 public:
  Log() = default;
  ~Log();
  Log(const Log &) = delete;
  Log &operator=(const Log &) = delete;

  // "stderr" or a file path. False with the reason when the file cannot be opened.
  bool open(const std::string &where, std::string *error);
  void line(const char *format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex mu_;
  std::FILE *out_ = stderr;
  bool owned_ = false;
};

// A kind of line that outsiders can cause at will (a refused login, a connection that ends
// before logging in): written at most once a period, with the count of events since the last
// one written, so that a flood of them cannot flood the log. Thread-safe.
class QuietLine {
 public:
  using Clock = std::chrono::steady_clock;
  explicit QuietLine(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}
  // Counts an event; true when its line is to be written now, with *events the events since
  // the last line written, this one included.
  bool due(size_t *events);

 private:
  const Clock::duration period_;
  std::mutex mu_;
  Clock::time_point last_{};
  size_t held_ = 0;
};

}  // namespace qvsd

#endif
