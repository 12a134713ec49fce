/*
 * threads.h: the thread primitives record of cs_config(CS_THREAD_RESOURCE).
 */
#ifndef ZORCLI_THREADS_H
#define ZORCLI_THREADS_H

#include "zorcli/zorcli.h"

namespace zorcli {

// Fills all ten slots (or none, while the empty-record test hook is on).
void fill_thread_record(CS_THREAD *record);

}  // namespace zorcli

#endif
