// qvsd's log lines.
#include "log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace qvsd {

// Formats each event into one timestamped line and writes it under a mutex, while QuietLine
// decides for frequent events whether a line is due and how many events it stands for.
Log::~Log() {
  if (owned_) std::fclose(out_);
}

bool Log::open(const std::string &where, std::string *error) {
  if (where == "stderr") return true;
  std::FILE *f = std::fopen(where.c_str(), "a");
  if (f == nullptr) {
    *error = "cannot open log " + where + ": " + std::strerror(errno);
    return false;
  }
  out_ = f;
  owned_ = true;
  return true;
}

void Log::line(const char *format, ...) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Text beyond 1023 bytes is cut.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Taken only after formatting, so that threads hold each other up just for the write.
  std::lock_guard<std::mutex> lock(mu_);
  std::fprintf(out_, "%s.%03d qvsd[%d]: %s\n", stamp, static_cast<int>(tv.tv_usec / 1000),
               static_cast<int>(getpid()), text);
  std::fflush(out_);
}

bool QuietLine::due(size_t *events) {
  std::lock_guard<std::mutex> lock(mu_);
  ++held_;
  const Clock::time_point now = Clock::now();
  // A zero last_ means nothing was written yet, so the first event is due at once.
  if (last_ != Clock::time_point{} && now - last_ < period_) return false;
  last_ = now;
  *events = held_;
  held_ = 0;
  return true;
}

}  // namespace qvsd
