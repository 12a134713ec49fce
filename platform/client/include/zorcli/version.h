/*
 * version.h: the version text of the client library (ct_config CS_VER_STRING).
 *
 * Its fields: product, version, release kind, the system the library was built for, and the
 * transports it speaks.
 */
#ifndef ZORCLI_VERSION_H
#define ZORCLI_VERSION_H

#if defined(_WIN64)
#define ZORCLI_SYSTEM_NAME "Win64"
#elif defined(_WIN32)
#define ZORCLI_SYSTEM_NAME "Win32"
#else
#define ZORCLI_SYSTEM_NAME "POSIX"
#endif

#define ZORCLI_VERSION_TEXT "Zorxa QVS Client Library/1.0.0/P/" ZORCLI_SYSTEM_NAME "/embedded,tcp"

#ifdef __cplusplus
namespace zorcli {
inline constexpr const char *kVersionText = ZORCLI_VERSION_TEXT;
}
#endif

#endif
