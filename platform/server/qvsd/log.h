/*
 * log.h: qvsd's log: one line per event, to a file (appended) or the standard error stream,
 * flushed at every line. Lines are "YYYY-mm-dd HH:MM:SS.mmm qvsd[PID]: TEXT". Callers never
 * pass a password. Thread-safe.
 */
#ifndef QVSD_LOG_H
#define QVSD_LOG_H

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

}  // namespace qvsd

#endif
