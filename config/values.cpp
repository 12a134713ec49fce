/*
 * values.cpp: turning a configuration text into a settings entry, and emptying lists.
 */
#include "config/values.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/alloc.h"
#include "config/text.h"
#include "log/codenames.h"
#include "log/xalog.h"

namespace {

constexpr const char *kGetVal = "xacmn_get_val";
constexpr const char *kCleanVal = "xacmn_clean_val";

// The integer rule: a leading digit, a conversion that stays in range and reads at least one
// character; what follows the digits is ignored (64k reads as 64).
bool read_integer(const char *value, int32_t *out) {
  // The digit test refuses what strtol would take by itself: leading blanks and signs. "-5", "+5"
  // and an empty value all return false here, so n is never negative below.
  if (value[0] < '0' || value[0] > '9') return false;
  // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would reject a good number.
  errno = 0;
  char *end = nullptr;
  long n = std::strtol(value, &end, 10);
  // The explicit bounds matter where long has 64 bits: 2147483648 converts without ERANGE there
  // and is refused by the comparison, while with a 32-bit long ERANGE catches it.
  if (errno == ERANGE || end == value || n > INT32_MAX || n < INT32_MIN) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// Fills every field of a free entry at once. The name is borrowed from the definition, so the
// table must outlive the list, while str_value passes to the entry and is released by
// xacmn_clean_val.
void store(XC_VALUE *entry, const XC_VALUE_DEF &def, int32_t int_value, char *str_value) {
  entry->code = def.code;
  entry->int_value = int_value;
  entry->str_value = str_value;
  entry->length = def.length;
  entry->kind = def.kind;
  entry->name = def.name;
}

int get_val(const XC_VALUE_DEF *table, const char *label, const char *text, XC_VALUE *list) {
  // Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c".
  const char *eq = std::strchr(text, '=');
  const size_t name_len = eq != nullptr ? static_cast<size_t>(eq - text) : std::strlen(text);
  const char *value = eq != nullptr ? eq + 1 : "";
  // The name is not terminated inside text, so messages print it with %.*s, whose precision must
  // be an int.
  const int nlen = name_len > INT_MAX ? INT_MAX : static_cast<int>(name_len);

  XALOG_TRACE(XAT_V, XALOG_MISC, kGetVal, "looking for %s %.*s", label, nlen, text);

  // The scan has no other bound than the end marker, so a list without one would be read past its
  // end.
  XC_VALUE *entry = list;
  while (entry->kind != XC_KIND_FREE && entry->kind != XC_KIND_END) ++entry;
  if (entry->kind == XC_KIND_END) {
    XALOG(XALOG_ERROR, kGetVal, "Maximum number of %s exceeded, %.*s ignored", label, nlen, text);
    return 0;
  }

  const XC_VALUE_DEF *def = table;
  while (def->name != nullptr && !xal_iequal_n(text, name_len, def->name)) ++def;
  if (def->name == nullptr) {
    XALOG(XALOG_ERROR, kGetVal, "%s %.*s not supported, ignored", label, nlen, text);
    return 0;
  }
  XALOG_TRACE(XAT_V, XALOG_MISC, kGetVal, "Found %s", def->name);

  // Table order matters. A failed integer falls through to the names after it, but XC_USE_STRING
  // accepts whatever reaches it, so names placed behind it are never compared.
  for (const XC_VALUE_NAME *vn = def->values; vn->name != nullptr; ++vn) {
    if (xal_iequal(vn->name, value)) {
      store(entry, *def, vn->value, nullptr);
      XALOG_TRACE(XAT_V, XALOG_MISC, kGetVal, "Found %s", vn->name);
      return 1;
    }
    if (std::strcmp(vn->name, XC_ALLOW_INTEGER) == 0) {
      int32_t n = 0;
      if (read_integer(value, &n)) {
        store(entry, *def, n, nullptr);
        XALOG_TRACE(XAT_V, XALOG_MISC, kGetVal, "Integer value %d for %s", n, def->name);
        return 1;
      }
      continue;
    }
    if (std::strcmp(vn->name, XC_USE_STRING) == 0) {
      // The value points into the caller's text, which may not last, so the entry gets its own
      // copy. Storing waits until the copy exists, which keeps the entry free when memory is
      // short.
      char *copy = xal_strdup(value);
      if (copy == nullptr) {
        XALOG(XALOG_ERROR, kGetVal, "Unable to allocate memory for %s = %s, ignored", def->name,
              value);
        return 0;
      }
      store(entry, *def, 0, copy);
      return 1;
    }
  }
  XALOG(XALOG_ERROR, kGetVal, "Unknown value %s for %s: %s, ignored", value, label, def->name);
  return 0;
}

}  // namespace

int xacmn_get_val(const XC_VALUE_DEF *table, const char *label, const char *text, XC_VALUE *list) {
  const bool traced = xalog_on(XAT_MISC);
  if (traced) XALOG(XALOG_MISC, kGetVal, "Enter");
  int ret = 1;
  // A null list counts as success before anything else is examined, which lets a caller pass null
  // for settings it does not want.
  if (list != nullptr) {
    ret = table == nullptr
              ? 0
              : get_val(table, label != nullptr ? label : "", text != nullptr ? text : "", list);
  }
  if (traced) XALOG(XALOG_MISC, kGetVal, "%s", xacmn_log_csreturn(ret));
  return ret;
}

void xacmn_clean_val(XC_VALUE *list, bool keep_strings) {
  const bool traced = xalog_on(XAT_V);
  if (traced) XALOG(XALOG_MISC, kCleanVal, "Enter");
  for (XC_VALUE *e = list; e != nullptr && e->kind != XC_KIND_END; ++e) {
    // With keep_strings the pointers are dropped without being freed. That suits a list just
    // zeroed, or strings that something else still holds. The end marker is not overwritten, so
    // the list can be filled again.
    if (e->kind != XC_KIND_FREE && !keep_strings) std::free(e->str_value);
    *e = XC_VALUE{0, 0, nullptr, 0, XC_KIND_FREE, ""};
  }
  if (traced) XALOG(XALOG_MISC, kCleanVal, "return: Void");
}
