/*
 * categories.h: the log categories of xalog_msg and the names printed for them.
 */
#ifndef ZORXA_LOG_CATEGORIES_H
#define ZORXA_LOG_CATEGORIES_H

#include <cstddef>
#include <cstdint>

#include "zorxa/zorxa.h"

struct XALOG_CATEGORY {
  int32_t code;
  const char *name;
};

// Every category a caller may pass, in lookup order; each code occurs once.
inline constexpr XALOG_CATEGORY xalog_categories[] = {
    {XALOG_FATAL, "Fatal Error"},  // only from companion code through the export
    {XALOG_ERROR, "Error"},
    {XALOG_XA, "XA trace"},
    {XALOG_RM, "RM trace"},
    {XALOG_CONN, "Connection trace"},
    {XALOG_QVS, "QVS I/F trace"},
    {XALOG_MISC, "Misc trace"},
    {XALOG_EVENT, "Event trace"},
    {XALOG_VERBOSE, "Verbose trace"},
    {XALOG_FUNCTION, "Function trace"},    // only from companion code
    {XALOG_CLIENT, "Tevra Client trace"},  // only from companion code
    {XALOG_MESSAGE, "Message"},
    {XALOG_WARNING, "Warning"},
    {XALOG_NOTE, "Note"},
};

// The printed name of a category; the empty text for a code the table does not hold.
const char *xalog_category_name(int32_t category);

#endif
