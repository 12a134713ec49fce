/*
 * dlfcn.h: loading a library at run time, over LoadLibraryA and GetProcAddress.
 */
#ifndef ZOR_PLATFORM_OS_WIN32_DLFCN_H
#define ZOR_PLATFORM_OS_WIN32_DLFCN_H

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x0
#define RTLD_GLOBAL 0x100

#ifdef __cplusplus
extern "C" {
#endif

void *dlopen(const char *path, int mode);
void *dlsym(void *handle, const char *name);
int dlclose(void *handle);
// The text of the calling thread's last failure, or null when there was none since.
char *dlerror(void);

#ifdef __cplusplus
}
#endif

#endif
