/*
 * serial_window.h: runs test code inside the windows where the library gives the
 * serialization mutex up (around ct_results, a connection close, a wait), as another TM
 * thread's verb would run there.
 *
 * The family's release primitive (its CS_THREAD record, filled by the first open) is wrapped
 * while a SerialWindow lives. After each release of the serialization mutex by the thread
 * that armed it, the armed code runs:
 *   - each(fn): in every window, on a thread of its own that holds the serialization mutex
 *     while fn runs; the released thread goes on when fn is done;
 *   - once(fn): in the next window only, on the released thread itself, without the mutex
 *     (fn decides what to start and how long the window stays open).
 * One SerialWindow at a time per process.
 */
#ifndef ZORXA_TESTS_SUPPORT_SERIAL_WINDOW_H
#define ZORXA_TESTS_SUPPORT_SERIAL_WINDOW_H

#include <functional>
#include <mutex>
#include <thread>

#include "tm/adapter.h"
#include "zorcli/zorcli.h"

namespace zortest {

class SerialWindow {
 public:
  explicit SerialWindow(CS_THREAD *fns) : fns_(fns), original_(fns->release_mutex) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.original = original_;
    fns_->release_mutex = &released;
  }
  ~SerialWindow() {
    fns_->release_mutex = original_;
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.fn = nullptr;
  }
  SerialWindow(const SerialWindow &) = delete;
  SerialWindow &operator=(const SerialWindow &) = delete;

  void each(std::function<void()> fn) { arm(std::move(fn), true); }
  void once(std::function<void()> fn) { arm(std::move(fn), false); }
  int windows() const {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    return s.windows;
  }

 private:
  struct State {
    std::mutex mu;
    CS_RETCODE (*original)(CS_VOID *) = nullptr;
    std::function<void()> fn;
    std::thread::id owner;
    bool every = false;
    int windows = 0;
  };
  static State &state() {
    static State s;
    return s;
  }

  void arm(std::function<void()> fn, bool every) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.fn = std::move(fn);
    s.owner = std::this_thread::get_id();
    s.every = every;
    s.windows = 0;
  }

  static CS_RETCODE released(CS_VOID *m) {
    State &s = state();
    const CS_RETCODE rc = s.original(m);
    std::function<void()> fn;
    bool every = false;
    {
      std::lock_guard<std::mutex> g(s.mu);
      if (m != xa_serial_mutex || !s.fn || s.owner != std::this_thread::get_id()) return rc;
      ++s.windows;
      every = s.every;
      fn = every ? s.fn : std::move(s.fn);
      if (!every) s.fn = nullptr;
    }
    if (!every) {
      fn();
      return rc;
    }
    std::thread other([&fn] {
      xa_serial_take();
      fn();
      xa_serial_release();
    });
    other.join();
    return rc;
  }

  CS_THREAD *fns_;
  CS_RETCODE (*original_)(CS_VOID *);
};

}  // namespace zortest

#endif
