/*
 * threads.cpp: the thread primitives a context hands out through cs_config
 * (CS_THREAD_RESOURCE).
 *
 * NOTES
 * Mutexes are recursive: the owner may take one again and must release it as often; a release
 * by a thread that does not own it fails instead of corrupting the lock, and deleting a held
 * mutex fails. The XA library takes and gives back its serialization mutex around every
 * ct_results, so a mutex is the connection's light lock (lock.h) with an owner and a depth:
 * taking it again costs no atomic operation at all.
 * Events are manual-reset: signal wakes every waiter and stays signalled until reset.
 * thread_id delivers the kernel thread id as 4 little-endian bytes, so two live threads never
 * deliver the same bytes.
 */
#include "platform/client/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/client/hooks.h"
#include "platform/client/lock.h"

namespace zorcli {

namespace {

struct Event {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
};

// A recursive mutex that knows its owner, so that a release by another thread is refused
// before it reaches the lock. `owner` is meaningful while `held`; a thread reads its own
// name there only if it wrote it itself and has not given the mutex back since.
struct Mutex {
  Lock lock;
  std::atomic<pthread_t> owner{};
  std::atomic<bool> held{false};
  int depth = 0;  // written by the owner only
};

bool owned_by_caller(const Mutex *m) {
  return m->held.load(std::memory_order_acquire) &&
         pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

CS_RETCODE create_mutex(CS_VOID **mutex) {
  if (mutex == nullptr) return CS_FAIL;
  *mutex = nullptr;
  auto *m = new (std::nothrow) Mutex;
  if (m == nullptr) return CS_MEM_ERROR;
  *mutex = m;
  return CS_SUCCEED;
}

CS_RETCODE delete_mutex(CS_VOID *mutex) {
  if (mutex == nullptr) return CS_FAIL;
  auto *m = static_cast<Mutex *>(mutex);
  if (m->held.load(std::memory_order_acquire)) return CS_FAIL;  // still held
  delete m;
  return CS_SUCCEED;
}

CS_RETCODE take_mutex(CS_VOID *mutex) {
  if (mutex == nullptr) return CS_FAIL;
  auto *m = static_cast<Mutex *>(mutex);
  if (owned_by_caller(m)) {
    ++m->depth;
    return CS_SUCCEED;
  }
  m->lock.lock();
  m->depth = 1;
  m->owner.store(pthread_self(), std::memory_order_relaxed);
  m->held.store(true, std::memory_order_release);
  return CS_SUCCEED;
}

CS_RETCODE release_mutex(CS_VOID *mutex) {
  if (mutex == nullptr) return CS_FAIL;
  auto *m = static_cast<Mutex *>(mutex);
  if (!owned_by_caller(m)) return CS_FAIL;
  if (--m->depth == 0) {
    m->held.store(false, std::memory_order_release);
    m->lock.unlock();
  }
  return CS_SUCCEED;
}

CS_RETCODE create_event(CS_VOID **event) {
  if (event == nullptr) return CS_FAIL;
  *event = nullptr;
  auto *e = new (std::nothrow) Event;
  if (e == nullptr) return CS_MEM_ERROR;
  *event = e;
  return CS_SUCCEED;
}

CS_RETCODE delete_event(CS_VOID *event) {
  if (event == nullptr) return CS_FAIL;
  delete static_cast<Event *>(event);
  return CS_SUCCEED;
}

CS_RETCODE signal_event(CS_VOID *event) {
  if (event == nullptr) return CS_FAIL;
  auto *e = static_cast<Event *>(event);
  {
    std::lock_guard<std::mutex> lock(e->mu);
    e->signalled = true;
  }
  e->cv.notify_all();
  return CS_SUCCEED;
}

CS_RETCODE reset_event(CS_VOID *event) {
  if (event == nullptr) return CS_FAIL;
  auto *e = static_cast<Event *>(event);
  std::lock_guard<std::mutex> lock(e->mu);
  e->signalled = false;
  return CS_SUCCEED;
}

CS_RETCODE waitfor_event(CS_VOID *event, CS_INT timeout_ms) {
  if (event == nullptr) return CS_FAIL;
  auto *e = static_cast<Event *>(event);
  std::unique_lock<std::mutex> lock(e->mu);
  if (timeout_ms < 0) {
    e->cv.wait(lock, [e] { return e->signalled; });
    return CS_SUCCEED;
  }
  const bool got =
      e->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [e] { return e->signalled; });
  return got ? CS_SUCCEED : CS_TIMED_OUT;
}

CS_RETCODE thread_id(CS_VOID *buffer, CS_INT buflen, CS_INT *outlen) {
  CS_RETCODE rc;
  if (hook_fire(Call::thread_id, &rc)) return rc;
  if (buffer == nullptr || buflen < 1) return CS_FAIL;
  const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  const CS_BYTE bytes[4] = {static_cast<CS_BYTE>(tid), static_cast<CS_BYTE>(tid >> 8),
                            static_cast<CS_BYTE>(tid >> 16), static_cast<CS_BYTE>(tid >> 24)};
  auto *out = static_cast<CS_BYTE *>(buffer);
  CS_RETCODE status = CS_SUCCEED;
  CS_INT length = -1;
  if (hook_thread_id(&status, &length)) {
    if (length < 0) length = 4;
    // An overridden length beyond the buffer is reported, never written.
    const CS_INT n = length < buflen ? length : buflen;
    for (CS_INT i = 0; i < n; ++i) out[i] = i < 4 ? bytes[i] : 0;
    if (outlen != nullptr) *outlen = length;
    return status;
  }
  if (buflen < 4) return CS_FAIL;
  std::memcpy(out, bytes, 4);
  if (outlen != nullptr) *outlen = 4;
  return CS_SUCCEED;
}

constexpr CS_THREAD kThreadRecord = {
    create_mutex,   // create_mutex
    delete_mutex,   // delete_mutex
    take_mutex,     // take_mutex
    release_mutex,  // release_mutex
    create_event,   // create_event
    delete_event,   // delete_event
    signal_event,   // signal_event
    reset_event,    // reset_event
    waitfor_event,  // waitfor_event
    thread_id,      // thread_id
};

}  // namespace

void fill_thread_record(CS_THREAD *record) {
  if (hook_thread_record_empty()) {
    std::memset(record, 0, sizeof *record);
    return;
  }
  *record = kThreadRecord;
}

}  // namespace zorcli
