/*
 * xalog.cpp: the process-wide log, its line format and the opening of the log.
 *
 * NOTES
 * The facility has no lock of its own. Each line is one fprintf (the stream locks itself per
 * call) followed by a flush, so lines of different threads never mix. Everything a line is
 * built from lives on the writing thread's stack. The log state is a handful of atomics: the
 * stream and the thread-identifier primitive are written only while a resource manager
 * opens, which the adapters serialise, but any thread may read them at any time.
 */
#include "log/xalog.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config/client_state.h"
#include "log/categories.h"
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

std::atomic<FILE *> g_stream{nullptr};
std::atomic<uint32_t> g_pid{0};
std::atomic<ThreadIdFn> g_thread_id{nullptr};
std::atomic<uint64_t> g_formatted{0};

// The log is never closed while the library is loaded; unloading it (or the end of the
// process) closes the file, so that it can be removed afterwards where an open file cannot.
struct LogCloser {
  ~LogCloser() {
    FILE *stream = g_stream.exchange(nullptr, std::memory_order_acq_rel);
    if (stream != nullptr && stream != stderr) fclose(stream);
  }
} g_log_closer;

constexpr int kThreadIdBytes = 16;
// Texts up to this size are formatted on the stack; longer ones go to the heap.
constexpr size_t kFmtStack = 2048;

const char *nil_if_null(const char *s) {
  return s != nullptr ? s : "<nil>";
}

// Writes one line to an open stream. Kept apart from xalog_msg so that xalog_fmt does not
// count its line twice.
void write_line(FILE *stream, const char *function, const char *text, int line, int category) {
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

  fprintf(stream, "%s: 0x%x,%s: [%s/%d] %s: %s\n", when, g_pid.load(std::memory_order_relaxed),
          thread, nil_if_null(function), line, xalog_category_name(category), nil_if_null(text));
  fflush(stream);
}

// Whether a line of this category would reach the log or a message box at all.
bool wanted(int category) {
  return g_stream.load(std::memory_order_acquire) != nullptr || category < 0;
}

void emit(const char *function, const char *text, int line, int category) {
  FILE *stream = g_stream.load(std::memory_order_acquire);
  if (stream == nullptr) {
    if (category < 0) xalog_message_box(nil_if_null(text));
    return;
  }
  write_line(stream, function, text, line, category);
}

}  // namespace

extern "C" int xalog_msg(const char *function, const char *text, int line, int category) {
  if (g_stream.load(std::memory_order_acquire) != nullptr) {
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

  if (g_stream.load(std::memory_order_acquire) != nullptr) {
    XALOG(XALOG_MESSAGE, "xalog_open_file", "skipped open of %s. log file already open",
          nil_if_null(path));
    return 1;
  }

  FILE *stream = nullptr;
  if (path != nullptr && strcasecmp(path, "stderr") == 0) {
    stream = stderr;
  } else {
    int err = EINVAL;
    if (path != nullptr) {
      // Binary: a text-mode stream would end every line in a carriage return on some systems.
      stream = fopen(path, "a+b");
      err = errno;
    }
    if (stream == nullptr) {
      char text[1024];
      snprintf(text, sizeof text, "xalog_open_file: cannot open %s: errno %d\n", nil_if_null(path),
               err);
      xalog_message_box(text);
      return 0;
    }
  }
  g_stream.store(stream, std::memory_order_release);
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
  FILE *stream = g_stream.exchange(nullptr, std::memory_order_acq_rel);
  if (stream != nullptr && stream != stderr) fclose(stream);
  xalog_trace_mask.store(0);
  g_thread_id.store(nullptr, std::memory_order_release);
  g_formatted.store(0, std::memory_order_relaxed);
}

uint64_t xalog_test_format_count() {
  return g_formatted.load(std::memory_order_relaxed);
}
