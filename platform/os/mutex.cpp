/*
 * mutex.cpp: kernel-style mutexes over robust recursive pthread mutexes.
 *
 * NOTES
 * A Core is the mutex itself; a Mutex is one handle to it. An unnamed core has exactly one
 * handle. A named core sits in the name table and counts its handles; the last close takes
 * it out of the table and destroys it.
 *
 * Robustness gives the abandoned case: when the owner thread ends, the kernel marks the
 * pthread mutex, the next locker gets EOWNERDEAD, makes it consistent and owns it once
 * (glibc sets the recursion count to 1), which is exactly what a kernel mutex hands to the
 * next waiter.
 *
 * Destroying a core that a live thread owns would leave a dangling entry in that thread's
 * robust list, so such a core is left allocated (its name is gone, nobody can reach it).
 *
 * The core keeps its owner and recursion depth beside the pthread mutex, written only by the
 * owning thread: a release by another thread is refused without touching the pthread mutex,
 * and a close by the owner gives back exactly the levels it holds.
 *
 * Handle records are recycled through a free list instead of being freed, so a stale handle
 * never points into freed memory; like a kernel handle value it may name a newer mutex.
 */
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/os/internal.h"
#include "platform/os/os.h"

namespace zos {

namespace {

struct Core {
  pthread_mutex_t mu;
  std::atomic<const void *> owner;  // the owning thread's token; null when free
  int depth;                        // levels the owner holds; touched by the owner only
  char *name;                       // nullptr for an unnamed mutex; owned
  Core *next;                       // name table chain
  int handles;                      // guarded by g_table_mu for named cores
};

std::mutex g_table_mu;
Core *g_named = nullptr;  // guarded by g_table_mu

std::mutex g_pool_mu;
Mutex *g_free_handles = nullptr;  // guarded by g_pool_mu

// Identifies the calling thread while it lives.
const void *self() {
  static thread_local const char token = 0;
  return &token;
}

bool owned_by_self(const Core *c) {
  return c->owner.load(std::memory_order_relaxed) == self();
}

// After the pthread mutex was obtained; abandoned: the dead owner's levels are gone.
void note_obtained(Core *c, bool abandoned) {
  if (!abandoned && owned_by_self(c)) {
    ++c->depth;
    return;
  }
  c->owner.store(self(), std::memory_order_relaxed);
  c->depth = 1;
}

}  // namespace

struct Mutex {
  std::atomic<Core *> core;
  Mutex *next_free;
};

namespace {

Core *find_named(const char *name) {
  for (Core *c = g_named; c; c = c->next)
    if (std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}

Core *core_new(const char *name) {
  Core *c = new (std::nothrow) Core{};
  if (!c) return nullptr;
  if (name) {
    c->name = strdup(name);
    if (!c->name) {
      delete c;
      return nullptr;
    }
  }
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  ok = ok && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
       pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
       pthread_mutex_init(&c->mu, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) {
    std::free(c->name);
    delete c;
    return nullptr;
  }
  c->handles = 1;
  return c;
}

void core_destroy(Core *c) {
  const bool held_before = owned_by_self(c);
  int rc = pthread_mutex_trylock(&c->mu);
  if (rc == EBUSY) return;  // owned by a live thread: see NOTES
  if (rc == EOWNERDEAD) pthread_mutex_consistent(&c->mu);
  if (rc == 0 || rc == EOWNERDEAD) {
    // The closing thread may own it several times over; give every level back.
    int levels = rc == 0 && held_before ? c->depth + 1 : 1;
    while (levels-- > 0) pthread_mutex_unlock(&c->mu);
  }
  pthread_mutex_destroy(&c->mu);
  std::free(c->name);
  delete c;
}

Mutex *handle_new(Core *c) {
  Mutex *h = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_pool_mu);
    if (g_free_handles) {
      h = g_free_handles;
      g_free_handles = h->next_free;
    }
  }
  if (!h) h = new (std::nothrow) Mutex{};
  if (!h) return nullptr;
  h->next_free = nullptr;
  h->core.store(c, std::memory_order_release);
  return h;
}

void handle_recycle(Mutex *h) {
  std::lock_guard<std::mutex> lock(g_pool_mu);
  h->next_free = g_free_handles;
  g_free_handles = h;
}

// Drops one handle's reference; destroys the core when it was the last.
void core_unref(Core *c) {
  if (c->name) {
    std::lock_guard<std::mutex> lock(g_table_mu);
    if (--c->handles > 0) return;
    for (Core **p = &g_named; *p; p = &(*p)->next) {
      if (*p == c) {
        *p = c->next;
        break;
      }
    }
  }
  core_destroy(c);
}

Core *core_of(Mutex *m) {
  return m ? m->core.load(std::memory_order_acquire) : nullptr;
}

}  // namespace

Mutex *mutex_create(const char *name) {
  if (detail::fault_injected(Call::kMutexCreate)) return nullptr;
  if (name && !*name) name = nullptr;
  if (!name) {
    Core *c = core_new(nullptr);
    Mutex *h = c ? handle_new(c) : nullptr;
    if (!h) {
      if (c) core_destroy(c);
      detail::set_last_error(kErrNotEnoughMemory);
    }
    return h;
  }
  std::lock_guard<std::mutex> lock(g_table_mu);
  Core *c = find_named(name);
  bool fresh = false;
  if (c) {
    ++c->handles;
  } else {
    c = core_new(name);
    if (!c) {
      detail::set_last_error(kErrNotEnoughMemory);
      return nullptr;
    }
    fresh = true;
  }
  Mutex *h = handle_new(c);
  if (!h) {
    if (fresh) {
      core_destroy(c);
    } else {
      --c->handles;
    }
    detail::set_last_error(kErrNotEnoughMemory);
    return nullptr;
  }
  if (fresh) {
    c->next = g_named;
    g_named = c;
  }
  return h;
}

Mutex *mutex_open(const char *name) {
  if (detail::fault_injected(Call::kMutexOpen)) return nullptr;
  if (!name || !*name) {
    detail::set_last_error(kErrFileNotFound);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_table_mu);
  Core *c = find_named(name);
  if (!c) {
    detail::set_last_error(kErrFileNotFound);
    return nullptr;
  }
  Mutex *h = handle_new(c);
  if (!h) {
    detail::set_last_error(kErrNotEnoughMemory);
    return nullptr;
  }
  ++c->handles;
  return h;
}

WaitResult mutex_wait(Mutex *m, uint32_t timeout_ms) {
  uint32_t error = kErrNone;
  WaitResult forced = WaitResult::kFailed;
  if (detail::fault_fires(Call::kMutexWait, &error, &forced)) {
    detail::set_last_error(error);
    return forced;
  }
  Core *c = core_of(m);
  if (!c) {
    detail::set_last_error(kErrInvalidHandle);
    return WaitResult::kFailed;
  }
  int rc;
  if (timeout_ms == kInfinite) {
    rc = pthread_mutex_lock(&c->mu);
  } else if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(&c->mu);
    if (rc == EBUSY) rc = ETIMEDOUT;
  } else {
    // A monotonic deadline: setting the wall clock must not stretch or cut the wait. The
    // thread sanitizer does not know clocklock and would miss the acquisition, so its builds
    // wait on the wall clock instead.
#if defined(__SANITIZE_THREAD__)
    constexpr clockid_t kClock = CLOCK_REALTIME;
#else
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
    timespec deadline;
    clock_gettime(kClock, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
#if defined(__SANITIZE_THREAD__)
    rc = pthread_mutex_timedlock(&c->mu, &deadline);
#else
    rc = pthread_mutex_clocklock(&c->mu, kClock, &deadline);
#endif
  }
  switch (rc) {
    case 0:
      note_obtained(c, false);
      return WaitResult::kObtained;
    case EOWNERDEAD:
      pthread_mutex_consistent(&c->mu);
      note_obtained(c, true);
      return WaitResult::kAbandoned;
    case ETIMEDOUT:
      return WaitResult::kTimeout;
    default:
      detail::set_last_error(kErrInvalidHandle);
      return WaitResult::kFailed;
  }
}

bool mutex_release(Mutex *m) {
  if (detail::fault_injected(Call::kMutexRelease)) return false;
  Core *c = core_of(m);
  if (!c) {
    detail::set_last_error(kErrInvalidHandle);
    return false;
  }
  if (!owned_by_self(c)) {
    detail::set_last_error(kErrNotOwner);
    return false;
  }
  if (--c->depth == 0) c->owner.store(nullptr, std::memory_order_relaxed);
  if (pthread_mutex_unlock(&c->mu) != 0) {
    detail::set_last_error(kErrNotOwner);
    return false;
  }
  return true;
}

bool handle_close(Mutex *m) {
  if (detail::fault_injected(Call::kHandleClose)) return false;
  Core *c = m ? m->core.exchange(nullptr, std::memory_order_acq_rel) : nullptr;
  if (!c) {
    detail::set_last_error(kErrInvalidHandle);
    return false;
  }
  handle_recycle(m);
  core_unref(c);
  return true;
}

}  // namespace zos
