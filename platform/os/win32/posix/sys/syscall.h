/*
 * sys/syscall.h: the one system call the tree makes by number, the calling thread's id.
 */
#ifndef ZOR_PLATFORM_OS_WIN32_SYS_SYSCALL_H
#define ZOR_PLATFORM_OS_WIN32_SYS_SYSCALL_H

#define SYS_gettid 186

#ifdef __cplusplus
extern "C" {
#endif

// SYS_gettid gives the Windows thread id; any other number fails with -1.
long syscall(long number, ...);

#ifdef __cplusplus
}
#endif

#endif
