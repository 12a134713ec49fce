/*
 * thread_index.h: the registry's thread records found by their key in constant time.
 *
 * Under TXS and TXS2 every thread of the TM registers under a key of its own, and every verb
 * looks its thread's record up: walking the list would cost each verb the number of threads.
 * The index maps a key to its record; the registry's list stays the record of order and
 * ownership, and the index owns nothing but its table.
 *
 * The index may be incomplete: when its table cannot grow (memory short), the record is not
 * indexed and a lookup that misses must walk the list. complete() says whether a miss is an
 * answer. Not thread-safe: the registry uses it under the serialization mutex.
 */
#ifndef ZORXA_CONFIG_THREAD_INDEX_H
#define ZORXA_CONFIG_THREAD_INDEX_H

#include <cstddef>

#include "config/lrminfo.h"

class XalThreadIndex {
 public:
  // The indexed record whose key names the same thread as key (xal_same_thread_key), or null.
  XA_THREADINFO *find(const XA_THREAD_KEY &key) const;
  // Indexes t, whose key no indexed record shares. False when the table cannot grow: t is
  // then not indexed and the index is no longer complete.
  bool insert(XA_THREADINFO *t);
  // Forgets t if it is indexed (a record the registry takes back).
  void erase(const XA_THREADINFO *t);
  // Empty and complete again; the table is freed.
  void clear();
  bool complete() const { return complete_; }

 private:
  size_t slot_of(const XA_THREAD_KEY &key) const;
  bool grow();

  XA_THREADINFO **slots_ = nullptr;  // open addressing, linear probing; null: empty slot
  size_t capacity_ = 0;              // a power of two, or 0
  size_t size_ = 0;
  bool complete_ = true;
};

#endif
