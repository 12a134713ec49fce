/*
 * alloc.h: the allocations of the registry and the settings lists, with a test hook.
 *
 * Records whose allocation failure the library reports are made here, without throwing.
 * The hook makes one chosen allocation fail so that tests can walk every failure path; it is
 * off at load and costs one test while off. Not thread-safe: tests arm it from one thread.
 */
#ifndef ZORXA_CONFIG_ALLOC_H
#define ZORXA_CONFIG_ALLOC_H

#include <cstddef>
#include <new>

// True when the hook makes this allocation fail.
bool xal_alloc_fails();

// A value-initialised T, or nullptr when memory is short; released with delete.
template <typename T>
T *xal_new() {
  if (xal_alloc_fails()) return nullptr;
  return new (std::nothrow) T{};
}

// A malloc copy of s, or nullptr when memory is short; released with free.
char *xal_strdup(const char *s);

// Test support: the nth allocation from now (1 = the next) fails, once; 0 turns it off.
void xal_test_fail_alloc(int nth);

#endif
