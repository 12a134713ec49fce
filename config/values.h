/*
 * values.h: settings entries (XC_VALUE), settings lists and the tables that define what the
 * configuration file may set.
 *
 * A settings list is an array of XC_VALUE owned by one caller:
 *   1. the caller zeroes it and sets the kind of its last entry to XC_KIND_END;
 *   2. xacmn_clean_val(list, true) prepares it;
 *   3. xacmn_get_val fills free entries front to back, one text at a time;
 *   4. xc_set_values applies the entries whose kind holds all the bits of its mask;
 *   5. xacmn_clean_val(list, false) empties it and releases the string values.
 * Its capacity is the number of entries in front of the end marker. No lock: a list never
 * leaves the function that provides it.
 */
#ifndef ZORXA_CONFIG_VALUES_H
#define ZORXA_CONFIG_VALUES_H

#include <cstdint>

// Kind flags of XC_VALUE::kind and XC_VALUE_DEF::kind.
inline constexpr uint32_t XC_KIND_PROPERTY = 0x1;
inline constexpr uint32_t XC_KIND_OPTION = 0x2;
inline constexpr uint32_t XC_KIND_CAPABILITY = 0x4;
inline constexpr uint32_t XC_KIND_DT_INFO = 0x8;
inline constexpr uint32_t XC_KIND_CONTEXT = 0x40;
inline constexpr uint32_t XC_KIND_CONNECTION = 0x80;
inline constexpr uint32_t XC_KIND_BEFORE_CONNECT = 0x200;
inline constexpr uint32_t XC_KIND_AFTER_CONNECT = 0x400;
inline constexpr uint32_t XC_KIND_BUILTIN_FIRST = 0x800;  // built-in, before configured ones
inline constexpr uint32_t XC_KIND_BUILTIN_LAST = 0x1000;  // built-in, after configured ones
inline constexpr uint32_t XC_KIND_CONFIG_FILE = 0x2000;
inline constexpr uint32_t XC_KIND_REQUIRED = 0x100000;
inline constexpr uint32_t XC_KIND_FREE = 0;           // an entry not in use
inline constexpr uint32_t XC_KIND_END = 0xFFFFFFFFu;  // the end marker of a list

// Length markers of XC_VALUE::length (the client library's).
inline constexpr int32_t XC_LEN_UNUSED = -99999;
inline constexpr int32_t XC_LEN_NULLTERM = -9;
inline constexpr int32_t XC_LEN_INT = 4;

// One setting to apply.
struct XC_VALUE {
  int32_t code;       // the client library's code of the property, option, capability, ...
  int32_t int_value;  // used when str_value is null
  char *str_value;    // owned (malloc); null unless the setting takes a text
  int32_t length;     // passed with the value: XC_LEN_UNUSED, XC_LEN_NULLTERM or XC_LEN_INT
  uint32_t kind;      // XC_KIND_* bits; XC_KIND_FREE or XC_KIND_END
  const char *name;   // the definition's name, for messages; "" in a free entry; not owned
};

// One accepted value of a setting. A list ends with a null name.
struct XC_VALUE_NAME {
  const char *name;
  int32_t value;
};

// Special value names: any decimal integer (with a leading digit), and the text itself.
inline constexpr const char XC_ALLOW_INTEGER[] = "$allow_an_integer$";
inline constexpr const char XC_USE_STRING[] = "$use_the_string$";

// One setting the configuration may name. A table ends with a null name.
struct XC_VALUE_DEF {
  const char *name;
  int32_t code;
  int32_t length;
  const XC_VALUE_NAME *values;
  uint32_t kind;
};

// The five definition tables, searched front to back, and the labels their messages use.
extern const XC_VALUE_DEF xc_dt_info_defs[];       // "cs_dt_info setting"
extern const XC_VALUE_DEF xc_context_prop_defs[];  // "Context Property"
extern const XC_VALUE_DEF xc_conn_prop_defs[];     // "Property"
extern const XC_VALUE_DEF xc_capability_defs[];    // "Capability"
extern const XC_VALUE_DEF xc_option_defs[];        // "Option"

// Resolves one text "name=value" (or a bare name, whose value is then empty) against `table`
// and stores it in the first free entry of `list`. `label` names the table in messages.
// Returns 1 when stored or when `list` is null; 0 when rejected, after an Error line under
// "xacmn_get_val" (list full, unknown name, unaccepted value, no memory for a text). A
// rejection leaves the list as it was.
int xacmn_get_val(const XC_VALUE_DEF *table, const char *label, const char *text, XC_VALUE *list);

// Empties every entry in front of the end marker; unless keep_strings, the string value of
// each used entry is released first. A null list is ignored.
void xacmn_clean_val(XC_VALUE *list, bool keep_strings);

#endif
