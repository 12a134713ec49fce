/*
 * xalog.cpp: the process-wide log, its line format and the opening of the log.
 *
 * NOTES
 * A log file is shared by every TM process of an installation, and operators rotate it while
 * they run. Each line is built in one buffer and handed to the OS layer's append-only file
 * as one write, so lines of different threads and processes never mix and never overwrite
 * each other. The standard error stream gets the same buffer in one fwrite and a flush.
 *
 * Rotation: at most once a second (checked by the line that finds the second over), the log
 * asks whether its path still names the open file; when it does not (the file was renamed or
 * removed), the path is opened afresh and the old file closed, so the next lines go to the
 * new file. While the path cannot be opened, the old file keeps the lines, and every check
 * tries again. Writers hold g_file_lock shared while they write; only the swap takes it alone,
 * so no write ever meets a closed file.
 *
 * The sink and the thread-identifier primitive are written only while a resource manager
 * opens, which the adapters serialise, but any thread may read them at any time. Everything a
 * line is built from lives on the writing thread's stack.
 */
#include "log/xalog.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/client_state.h"
#include "log/categories.h"
#include "platform/os/append_file.h"
#include "platform/os/os.h"
#include "zorcli/zorcli.h"

#ifndef ZORXA_VERSION_TEXT
#define ZORXA_VERSION_TEXT "unknown"
#endif
#ifndef ZORXA_BUILD_TEXT
#define ZORXA_BUILD_TEXT "unknown"
#endif

std::atomic<uint32_t> xalog_trace_mask{0};

namespace {

using ThreadIdFn = CS_RETCODE (*)(CS_VOID *buffer, CS_INT buflen, CS_INT *outlen);

enum Sink : int { kNoLog, kStderr, kFile };

std::atomic<int> g_sink{kNoLog};
std::atomic<uint32_t> g_pid{0};
std::atomic<ThreadIdFn> g_thread_id{nullptr};
std::atomic<uint64_t> g_formatted{0};

// The open log file and its full path. The file is null while a rotation found no file it
// could open at the path: the lines of that time are lost, and every check tries again.
std::shared_mutex g_file_lock;
zos::AppendFile *g_file = nullptr;  // guarded by g_file_lock
std::string g_path;                 // guarded by g_file_lock; empty unless the log is a file

// When the next line asks whether the path still names the open file.
constexpr uint64_t kFollowEveryMs = 1000;
std::atomic<uint64_t> g_follow_due{0};
std::atomic<XalogClock> g_clock{nullptr};

uint64_t now_ms() {
  if (XalogClock clock = g_clock.load(std::memory_order_acquire)) return clock();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void close_log() {
  g_sink.store(kNoLog, std::memory_order_release);
  std::unique_lock<std::shared_mutex> lock(g_file_lock);
  zos::append_close(g_file);
  g_file = nullptr;
  g_path.clear();
}

// The log is never closed while the library is loaded; unloading it (or the end of the
// process) closes the file, so that it can be removed afterwards where an open file cannot.
struct LogCloser {
  ~LogCloser() { close_log(); }
} g_log_closer;

constexpr int kThreadIdBytes = 16;
// Texts up to this size are formatted on the stack; longer ones go to the heap.
constexpr size_t kFmtStack = 2048;
// Lines up to this size are built on the stack; longer ones go to the heap.
constexpr size_t kLineStack = 4096;

const char *nil_if_null(const char *s) {
  return s != nullptr ? s : "<nil>";
}

void emit(const char *function, const char *text, int line, int category);

// Opens the log's path afresh when it no longer names the open file, at most once a second.
// Only the line that finds the second over looks; the others write on meanwhile.
void follow_path() {
  const uint64_t now = now_ms();
  uint64_t due = g_follow_due.load(std::memory_order_relaxed);
  if (now < due) return;
  if (!g_follow_due.compare_exchange_strong(due, now + kFollowEveryMs, std::memory_order_relaxed))
    return;
  {
    std::shared_lock<std::shared_mutex> lock(g_file_lock);
    if (g_path.empty() || (g_file != nullptr && zos::append_still_named(g_file))) return;
  }
  std::string path;
  bool reopened = false;
  {
    std::unique_lock<std::shared_mutex> lock(g_file_lock);
    if (g_path.empty()) return;  // the log was closed meanwhile
    path = g_path;
    int error = 0;
    zos::AppendFile *fresh = zos::append_open(path.c_str(), &error);
    if (fresh == nullptr && error == EACCES && g_file != nullptr) {
      // A removed file keeps its name taken on some systems until its last handle closes.
      // Any other failure (the folder is gone) leaves the old file taking the lines.
      zos::append_close(g_file);
      g_file = nullptr;
      fresh = zos::append_open(path.c_str(), &error);
    }
    if (fresh != nullptr) {
      zos::append_close(g_file);
      g_file = fresh;
      reopened = true;
    }
  }
  if (reopened) {
    char text[64 + 4096];
    snprintf(text, sizeof text, "log file %s reopened: it had been renamed or removed",
             path.c_str());
    emit("xalog_open_file", text, __LINE__, XALOG_MESSAGE);
  }
}

// One record into the open log: the whole line, in one write.
void write_record(const char *data, size_t n) {
  if (g_sink.load(std::memory_order_acquire) == kStderr) {
    fwrite(data, 1, n, stderr);
    fflush(stderr);
    return;
  }
  follow_path();
  std::shared_lock<std::shared_mutex> lock(g_file_lock);
  // A failed write is not reported: there is nowhere left to report it.
  if (g_file != nullptr) (void)zos::append_write(g_file, data, n);
}

// Writes one line to the open log. Kept apart from xalog_msg so that xalog_fmt does not
// count its line twice.
void write_line(const char *function, const char *text, int line, int category) {
  char when[32];
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr ||
      strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local) == 0) {
    when[0] = '\0';
  }

  char thread[kThreadIdBytes * 2 + kThreadIdBytes / 4 + 1] = "N/A";
  if (ThreadIdFn fn = g_thread_id.load(std::memory_order_acquire); fn != nullptr) {
    unsigned char id[kThreadIdBytes] = {};
    CS_INT got = 0;
    if (fn(id, kThreadIdBytes, &got) == CS_SUCCEED && got > 0) {
      xalog_hex(thread, id, got < kThreadIdBytes ? got : kThreadIdBytes);
    }
  }

  const char *fn_name = nil_if_null(function);
  const char *body = nil_if_null(text);
  const unsigned pid = g_pid.load(std::memory_order_relaxed);
  const char *name = xalog_category_name(category);
  constexpr const char *kPrefix = "%s: 0x%x,%s: [%s/%d] %s: ";
  char small[kLineStack];
  const int head = snprintf(small, sizeof small, kPrefix, when, pid, thread, fn_name, line, name);
  if (head < 0) return;
  const size_t body_len = strlen(body);
  const size_t total = static_cast<size_t>(head) + body_len + 1;
  char *buf = small;
  char *big = nullptr;
  if (total > sizeof small) {
    big = static_cast<char *>(malloc(total + 1));  // snprintf writes its terminator too
    if (big != nullptr) {
      buf = big;
      snprintf(buf, total + 1, kPrefix, when, pid, thread, fn_name, line, name);
    }
  }
  size_t room = (buf == small ? sizeof small : total) - 1;  // the newline's place
  size_t used = static_cast<size_t>(head) < room ? static_cast<size_t>(head) : room;
  // Short of memory, the line is cut rather than written in pieces that could mix.
  const size_t copy = body_len < room - used ? body_len : room - used;
  memcpy(buf + used, body, copy);
  used += copy;
  buf[used++] = '\n';
  write_record(buf, used);
  free(big);
}

// Whether a line of this category would reach the log or a message box at all.
bool wanted(int category) {
  return g_sink.load(std::memory_order_acquire) != kNoLog || category < 0;
}

void emit(const char *function, const char *text, int line, int category) {
  if (g_sink.load(std::memory_order_acquire) == kNoLog) {
    if (category < 0) xalog_message_box(nil_if_null(text));
    return;
  }
  write_line(function, text, line, category);
}

}  // namespace

extern "C" int xalog_msg(const char *function, const char *text, int line, int category) {
  if (g_sink.load(std::memory_order_acquire) != kNoLog) {
    g_formatted.fetch_add(1, std::memory_order_relaxed);
  }
  emit(function, text, line, category);
  return 0;
}

void xalog_fmt(const char *function, int line, int category, const char *fmt, ...) {
  if (!wanted(category)) return;  // dropped anyway: spare the formatting
  g_formatted.fetch_add(1, std::memory_order_relaxed);
  if (fmt == nullptr) {
    emit(function, nullptr, line, category);
    return;
  }
  char small[kFmtStack];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int need = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (need < 0) {
    va_end(again);
    emit(function, fmt, line, category);
    return;
  }
  if (static_cast<size_t>(need) < sizeof small) {
    va_end(again);
    emit(function, small, line, category);
    return;
  }
  char *big = static_cast<char *>(malloc(static_cast<size_t>(need) + 1));
  if (big == nullptr) {
    va_end(again);
    emit(function, small, line, category);  // the truncated text beats none
    return;
  }
  vsnprintf(big, static_cast<size_t>(need) + 1, fmt, again);
  va_end(again);
  emit(function, big, line, category);
  free(big);
}

extern "C" int xalog_open_file(const char *path) {
  g_thread_id.store(nullptr, std::memory_order_release);
  CS_CONTEXT *ctx = nullptr;
  if (cs_ctx_global(xal_client_version, &ctx) == CS_SUCCEED && ctx != nullptr) {
    CS_THREAD prims = {};
    // A failure leaves the slot empty, and lines then show "N/A" for the thread.
    (void)cs_config(ctx, CS_GET, CS_THREAD_RESOURCE, &prims, CS_UNUSED, nullptr);
    g_thread_id.store(prims.thread_id, std::memory_order_release);
  }
  g_pid.store(zos::process_id(), std::memory_order_relaxed);

  if (g_sink.load(std::memory_order_acquire) != kNoLog) {
    XALOG(XALOG_MESSAGE, "xalog_open_file", "skipped open of %s. log file already open",
          nil_if_null(path));
    return 1;
  }

  if (path != nullptr && strcasecmp(path, "stderr") == 0) {
    g_sink.store(kStderr, std::memory_order_release);
  } else {
    int err = EINVAL;
    zos::AppendFile *file = path != nullptr ? zos::append_open(path, &err) : nullptr;
    if (file == nullptr) {
      char text[1024];
      snprintf(text, sizeof text, "xalog_open_file: cannot open %s: errno %d\n", nil_if_null(path),
               err);
      xalog_message_box(text);
      return 0;
    }
    {
      std::unique_lock<std::shared_mutex> lock(g_file_lock);
      g_file = file;
      g_path = zos::append_path(file);
    }
    g_follow_due.store(now_ms() + kFollowEveryMs, std::memory_order_relaxed);
    g_sink.store(kFile, std::memory_order_release);
  }
  XALOG(XALOG_MESSAGE, "xalog_open_file", "%s started", xa_version_banner());
  return 1;
}

void xalog_message_box(const char *text) {
  zos::message_box("Zorlex XA Interface Library", nil_if_null(text));
}

const char *xa_version_banner() {
  return "Zorlex XA Interface Library for QVS, version " ZORXA_VERSION_TEXT
         ", build " ZORXA_BUILD_TEXT;
}

void xalog_test_reset() {
  close_log();
  xalog_trace_mask.store(0);
  g_thread_id.store(nullptr, std::memory_order_release);
  g_formatted.store(0, std::memory_order_relaxed);
}

void xalog_test_set_clock(XalogClock clock) {
  g_clock.store(clock, std::memory_order_release);
}

uint64_t xalog_test_format_count() {
  return g_formatted.load(std::memory_order_relaxed);
}
