/*
 * version.h: the version text of the client library (ct_config CS_VER_STRING).
 */
#ifndef ZORCLI_VERSION_H
#define ZORCLI_VERSION_H

#define ZORCLI_VERSION_TEXT "Zorxa QVS Client Library/1.0.0/P/POSIX/embedded,tcp"

#ifdef __cplusplus
namespace zorcli {
inline constexpr const char *kVersionText = ZORCLI_VERSION_TEXT;
}
#endif

#endif
