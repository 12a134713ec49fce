/*
 * registry.h: the LRM registry, one XA_LRMINFO per rmid opened under each thread key.
 *
 * The key comes from the active adapter's thread_key slot. MTS and Tuxedo give every thread
 * the same key, so an rmid is registered once per process and shared; the TXSeries adapters
 * key by the calling thread, so each thread has its own records and connections.
 *
 * Lifecycle of one rmid under one key:
 *   1. unregistered;
 *   2. xal_addlrm registers it (the record is created from the open string and the LRM's
 *      [xa] section) and returns it locked;
 *   3. xal_getlrm, or xal_addlrm with an agreeing open string, return the same record locked;
 *   4. xal_freelrm removes it once its connection list is empty; it may then be registered
 *      again, with any open string.
 * An XA_THREADINFO, once made, stays in the registry even when its rmid list is empty.
 *
 * Locks: the registry lock and the record locks are no-op record locks (_zorxadummy_*): a
 * returned record is held by the caller, who releases it with
 * _zorxadummy_release_mutex(lrm->lock). Exclusion comes from the serialization mutex held
 * around every verb. The password of a record is used only to log in and is never logged.
 */
#ifndef ZORXA_CONFIG_REGISTRY_H
#define ZORXA_CONFIG_REGISTRY_H

#include <cstdint>

#include "config/lrminfo.h"

// Makes the registry empty and creates the registry lock (client set-up at the first open).
void xal_registry_init();

// Registers rmid under the calling thread's key with the record built from open_info, or
// finds its registration and checks that open_info agrees with it (LRM name, server and
// lookup key ignoring letter case, user and password exactly). Returns the record, locked;
// null when the LRM lookup fails, the open string disagrees, the thread cannot be identified
// or memory is short (each logged). A failed call leaves the registry as it was.
XA_LRMINFO *xal_addlrm(int32_t rmid, const char *open_info);

// The record of rmid under the calling thread's key, locked; null when not registered.
XA_LRMINFO *xal_getlrm(int32_t rmid);

// Removes the registration of rmid under the calling thread's key and frees its record.
// 1: removed, or rmid not registered under this key; -4: the record still has connections,
// nothing removed; 0: the key has no registration at all (or the thread cannot be identified).
int xal_freelrm(int32_t rmid);

// True when two thread keys name the same thread.
bool xal_same_thread_key(const XA_THREAD_KEY &a, const XA_THREAD_KEY &b);

// Test support: the registry's first XA_THREADINFO; and a reset that frees every record.
const XA_THREADINFO *xal_registry_head();
void xal_registry_test_clear();

#endif
