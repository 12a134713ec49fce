/*
 * active.cpp: the adapter in force and the serialization mutex.
 *
 * Until the first xa_open chooses a TM type the placeholder is active: it has no TM type
 * and no operations, so nothing can run through it by accident unnoticed.
 */
#include "tm/adapter.h"

XA_TM_ADAPTER xa_none_adapter = {XA_TM_NONE, 0,       nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr,    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr,    nullptr, nullptr, nullptr, nullptr};

XA_TM_ADAPTER *xa_active_adapter = &xa_none_adapter;

XA_MUTEX xa_serial_mutex = nullptr;

CS_RETCODE xa_serial_take() {
  XA_TM_ADAPTER *a = xa_active_adapter;
  if (a->take_mutex == nullptr) return CS_FAIL;
  return a->take_mutex(xa_serial_mutex);
}

CS_RETCODE xa_serial_release() {
  XA_TM_ADAPTER *a = xa_active_adapter;
  if (a->release_mutex == nullptr) return CS_FAIL;
  return a->release_mutex(xa_serial_mutex);
}
