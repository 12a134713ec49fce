/*
 * value_tables.cpp: every setting that the configuration file may name, with its client
 * library code, its accepted values and its kind. Constant data walked by xacmn_get_val.
 */
#include "config/values.h"
#include "zorcli/zorcli.h"

namespace {

// Tells the configuration reader which setting names exist and what each may be set to. A row of a
// setting table joins a name to a client library code, a length, a list of accepted value texts
// and a mask of kinds. The value lists and masks come first because many rows share them. Settings
// are split into tables for date conversion, context properties, connection properties,
// capabilities and options. A row with a null name ends each list and table, so it must stay last:
// rows placed after it would not be reached by a walk that stops there.
constexpr XC_VALUE_NAME kBoolean[] = {
    {"CS_TRUE", CS_TRUE}, {"CS_FALSE", CS_FALSE}, {"1", 1}, {"0", 0}, {nullptr, 0}};
// Holds a marker row instead of value names, for settings such as timeouts, sizes and row counts
// whose values cannot be listed. The 0 beside the marker is not a named choice.
constexpr XC_VALUE_NAME kInteger[] = {{XC_ALLOW_INTEGER, 0}, {nullptr, 0}};
// The marker row for free text; CS_IFILE is the one setting that uses it.
constexpr XC_VALUE_NAME kString[] = {{XC_USE_STRING, 0}, {nullptr, 0}};
// Each version has three spellings: "CS_TDS_42", "4.2" and "42" all give CS_TDS_42. The text "42"
// thus names the constant, not the integer 42. The integer marker follows the spelled versions.
constexpr XC_VALUE_NAME kTdsVersion[] = {{"CS_TDS_40", CS_TDS_40}, {"CS_TDS_42", CS_TDS_42},
                                         {"CS_TDS_46", CS_TDS_46}, {"CS_TDS_50", CS_TDS_50},
                                         {"4.0", CS_TDS_40},       {"4.2", CS_TDS_42},
                                         {"4.6", CS_TDS_46},       {"5.0", CS_TDS_50},
                                         {"40", CS_TDS_40},        {"42", CS_TDS_42},
                                         {"46", CS_TDS_46},        {"50", CS_TDS_50},
                                         {XC_ALLOW_INTEGER, 0},    {nullptr, 0}};
// Days count from Monday as 1 to Sunday as 7, although the rows start with Sunday. Each day can be
// written with or without the CS_OPT_ prefix. There is no integer marker, so a bare digit such as
// "7" has no row.
constexpr XC_VALUE_NAME kFirstDay[] = {
    {"CS_OPT_SUNDAY", 7},    {"CS_OPT_MONDAY", 1},   {"CS_OPT_TUESDAY", 2},
    {"CS_OPT_WEDNESDAY", 3}, {"CS_OPT_THURSDAY", 4}, {"CS_OPT_FRIDAY", 5},
    {"CS_OPT_SATURDAY", 6},  {"SUNDAY", 7},          {"MONDAY", 1},
    {"TUESDAY", 2},          {"WEDNESDAY", 3},       {"THURSDAY", 4},
    {"FRIDAY", 5},           {"SATURDAY", 6},        {nullptr, 0}};
// Six orders of day, month and year, each in three spellings that must keep the same number:
// "CS_OPT_FMTDMY", "FMTDMY" and "DMY" all give 2.
constexpr XC_VALUE_NAME kDateFormat[] = {
    {"CS_OPT_FMTMDY", 1}, {"CS_OPT_FMTDMY", 2}, {"CS_OPT_FMTYMD", 3}, {"CS_OPT_FMTYDM", 4},
    {"CS_OPT_FMTMYD", 5}, {"CS_OPT_FMTDYM", 6}, {"FMTMDY", 1},        {"FMTDMY", 2},
    {"FMTYMD", 3},        {"FMTYDM", 4},        {"FMTMYD", 5},        {"FMTDYM", 6},
    {"MDY", 1},           {"DMY", 2},           {"YMD", 3},           {"YDM", 4},
    {"MYD", 5},           {"DYM", 6},           {nullptr, 0}};
// Only levels 1 and 3 are listed, by constant name or by digit. Texts such as "0" and "2" have no
// row, and there is no integer marker to admit them.
constexpr XC_VALUE_NAME kIsolation[] = {{"CS_OPT_LEVEL1", CS_OPT_LEVEL1},
                                        {"CS_OPT_LEVEL3", CS_OPT_LEVEL3},
                                        {"1", 1},
                                        {"3", 3},
                                        {nullptr, 0}};
// A date/time setting is named bare: its value is the empty text.
constexpr XC_VALUE_NAME kShortDates[] = {{"", CS_DATES_SHORT}, {nullptr, 0}};
// Separate from the short list because the value text is empty in both: the setting's name alone
// selects between CS_DATES_SHORT and CS_DATES_LONG.
constexpr XC_VALUE_NAME kLongDates[] = {{"", CS_DATES_LONG}, {nullptr, 0}};

// The one mask here that carries XC_KIND_REQUIRED. Like the context properties, it applies to the
// context and before connecting.
constexpr uint32_t kDtInfo = XC_KIND_DT_INFO | XC_KIND_CONTEXT | XC_KIND_BEFORE_CONNECT |
                             XC_KIND_CONFIG_FILE | XC_KIND_REQUIRED;
// Kind of the rows in xc_context_prop_defs: properties set on the context before a connection is
// opened.
constexpr uint32_t kCtxProp =
    XC_KIND_PROPERTY | XC_KIND_CONTEXT | XC_KIND_BEFORE_CONNECT | XC_KIND_CONFIG_FILE;
// The same as kCtxProp but for a connection in place of the context; the two masks differ only in
// 0x40 against 0x80.
constexpr uint32_t kConnProp =
    XC_KIND_PROPERTY | XC_KIND_CONNECTION | XC_KIND_BEFORE_CONNECT | XC_KIND_CONFIG_FILE;
// Differs from kConnProp only in the capability bit replacing the property bit, 0x4 against 0x1.
// Capabilities are therefore also marked as settings made before connecting.
constexpr uint32_t kCap =
    XC_KIND_CAPABILITY | XC_KIND_CONNECTION | XC_KIND_BEFORE_CONNECT | XC_KIND_CONFIG_FILE;
// The one mask marked for after the connection is made, so options cannot share the stage of
// properties and capabilities.
constexpr uint32_t kOpt =
    XC_KIND_OPTION | XC_KIND_CONNECTION | XC_KIND_AFTER_CONNECT | XC_KIND_CONFIG_FILE;
// Fixes the combined masks at build time: a changed XC_KIND_ value, or a flag added to or dropped
// from a mask, stops the compilation. A deliberate change has to update these numbers too.
static_assert(kDtInfo == 0x102248 && kCtxProp == 0x2241 && kConnProp == 0x2281 && kCap == 0x2284 &&
              kOpt == 0x2482);

// Short name that keeps the rows below on one line. It fills the length column for settings that
// are neither date conversions nor the text value CS_IFILE.
constexpr int32_t kU = XC_LEN_UNUSED;

}  // namespace

// Both rows carry the code CS_DT_CONVFMT, so they are two values of one property rather than two
// independent settings. Their length is XC_LEN_INT, unlike the integer and boolean rows of the
// other tables, which use kU.
const XC_VALUE_DEF xc_dt_info_defs[] = {
    {"CS_DATES_SHORT", CS_DT_CONVFMT, XC_LEN_INT, kShortDates, kDtInfo},
    {"CS_DATES_LONG", CS_DT_CONVFMT, XC_LEN_INT, kLongDates, kDtInfo},
    {nullptr, 0, 0, nullptr, 0},
};

// CS_HIDDEN_KEYS, CS_TEXTLIMIT and CS_EXTRA_INF are also in the connection table with the same
// codes and value lists. The kind mask tells the two uses apart, so a change to one of these rows
// usually concerns its twin. CS_IFILE is the only row with a null-terminated text value.
const XC_VALUE_DEF xc_context_prop_defs[] = {
    {"CS_HIDDEN_KEYS", CS_HIDDEN_KEYS, kU, kBoolean, kCtxProp},
    {"CS_LOGIN_TIMEOUT", CS_LOGIN_TIMEOUT, kU, kInteger, kCtxProp},
    {"CS_MAX_CONNECT", CS_MAX_CONNECT, kU, kInteger, kCtxProp},
    {"CS_NOINTERRUPT", CS_NOINTERRUPT, kU, kBoolean, kCtxProp},
    {"CS_TEXTLIMIT", CS_TEXTLIMIT, kU, kInteger, kCtxProp},
    {"CS_TIMEOUT", CS_TIMEOUT, kU, kInteger, kCtxProp},
    {"CS_EXTRA_INF", CS_EXTRA_INF, kU, kBoolean, kCtxProp},
    {"CS_IFILE", CS_IFILE, XC_LEN_NULLTERM, kString, kCtxProp},
    {nullptr, 0, 0, nullptr, 0},
};

// These rows use kConnProp, so they describe a single connection. CS_TDS_VERSION has its own value
// list; the others take a boolean or an integer.
const XC_VALUE_DEF xc_conn_prop_defs[] = {
    {"CS_ASYNC_NOTIFS", CS_ASYNC_NOTIFS, kU, kBoolean, kConnProp},
    {"CS_DIAG_TIMEOUT", CS_DIAG_TIMEOUT, kU, kBoolean, kConnProp},
    {"CS_DISABLE_POLL", CS_DISABLE_POLL, kU, kBoolean, kConnProp},
    {"CS_HIDDEN_KEYS", CS_HIDDEN_KEYS, kU, kBoolean, kConnProp},
    {"CS_PACKETSIZE", CS_PACKETSIZE, kU, kInteger, kConnProp},
    {"CS_SEC_APPDEFINED", CS_SEC_APPDEFINED, kU, kBoolean, kConnProp},
    {"CS_SEC_CHALLENGE", CS_SEC_CHALLENGE, kU, kBoolean, kConnProp},
    {"CS_SEC_ENCRYPTION", CS_SEC_ENCRYPTION, kU, kBoolean, kConnProp},
    {"CS_SEC_NEGOTIATE", CS_SEC_NEGOTIATE, kU, kBoolean, kConnProp},
    {"CS_TDS_VERSION", CS_TDS_VERSION, kU, kTdsVersion, kConnProp},
    {"CS_TEXTLIMIT", CS_TEXTLIMIT, kU, kInteger, kConnProp},
    {"CS_EXTRA_INF", CS_EXTRA_INF, kU, kBoolean, kConnProp},
    {nullptr, 0, 0, nullptr, 0},
};

// CS_DATA_NODATE4 and CS_DATA_NODATE8 share the codes of CS_DATA_NOVCHAR and CS_DATA_NOCHAR.
const XC_VALUE_DEF xc_capability_defs[] = {
    {"CS_CON_NOINBAND", CS_CON_NOINBAND, kU, kBoolean, kCap},
    {"CS_CON_NOOOB", CS_CON_NOOOB, kU, kBoolean, kCap},
    {"CS_DATA_NOBIN", CS_DATA_NOBIN, kU, kBoolean, kCap},
    {"CS_DATA_NOVBIN", CS_DATA_NOVBIN, kU, kBoolean, kCap},
    {"CS_DATA_NOLBIN", CS_DATA_NOLBIN, kU, kBoolean, kCap},
    {"CS_DATA_NOBIT", CS_DATA_NOBIT, kU, kBoolean, kCap},
    {"CS_DATA_NOBOUNDARY", CS_DATA_NOBOUNDARY, kU, kBoolean, kCap},
    {"CS_DATA_NOCHAR", CS_DATA_NOCHAR, kU, kBoolean, kCap},
    {"CS_DATA_NOVCHAR", CS_DATA_NOVCHAR, kU, kBoolean, kCap},
    {"CS_DATA_NOLCHAR", CS_DATA_NOLCHAR, kU, kBoolean, kCap},
    {"CS_DATA_NODATE4", CS_DATA_NOVCHAR, kU, kBoolean, kCap},
    {"CS_DATA_NODATE8", CS_DATA_NOCHAR, kU, kBoolean, kCap},
    {"CS_DATA_NODATETIMEN", CS_DATA_NODATETIMEN, kU, kBoolean, kCap},
    {"CS_DATA_NODEC", CS_DATA_NODEC, kU, kBoolean, kCap},
    {"CS_DATA_NOFLT4", CS_DATA_NOFLT4, kU, kBoolean, kCap},
    {"CS_DATA_NOFLT8", CS_DATA_NOFLT8, kU, kBoolean, kCap},
    {"CS_DATA_NOIMAGE", CS_DATA_NOIMAGE, kU, kBoolean, kCap},
    {"CS_DATA_NOINT1", CS_DATA_NOINT1, kU, kBoolean, kCap},
    {"CS_DATA_NOINT2", CS_DATA_NOINT2, kU, kBoolean, kCap},
    {"CS_DATA_NOINT4", CS_DATA_NOINT4, kU, kBoolean, kCap},
    {"CS_DATA_NOINT8", CS_DATA_NOINT8, kU, kBoolean, kCap},
    {"CS_DATA_NOINTN", CS_DATA_NOINTN, kU, kBoolean, kCap},
    {"CS_DATA_NOMNY4", CS_DATA_NOMNY4, kU, kBoolean, kCap},
    {"CS_DATA_NOMNY8", CS_DATA_NOMNY8, kU, kBoolean, kCap},
    {"CS_DATA_NOMONEYN", CS_DATA_NOMONEYN, kU, kBoolean, kCap},
    {"CS_DATA_NONUM", CS_DATA_NONUM, kU, kBoolean, kCap},
    {"CS_DATA_NOSENSITIVITY", CS_DATA_NOSENSITIVITY, kU, kBoolean, kCap},
    {"CS_DATA_NOTEXT", CS_DATA_NOTEXT, kU, kBoolean, kCap},
    {"CS_PROTO_NOBULK", CS_PROTO_NOBULK, kU, kBoolean, kCap},
    {"CS_PROTO_NOTEXT", CS_PROTO_NOTEXT, kU, kBoolean, kCap},
    {"CS_RES_NOEED", CS_RES_NOEED, kU, kBoolean, kCap},
    {"CS_RES_NOMSG", CS_RES_NOMSG, kU, kBoolean, kCap},
    {"CS_RES_NOPARAM", CS_RES_NOPARAM, kU, kBoolean, kCap},
    {"CS_RES_NOTDSDEBUG", CS_RES_NOTDSDEBUG, kU, kBoolean, kCap},
    {"CS_RES_NOSTRIPBLANKS", CS_RES_NOSTRIPBLANKS, kU, kBoolean, kCap},
    {nullptr, 0, 0, nullptr, 0},
};

// Most options are boolean. CS_OPT_DATEFIRST, CS_OPT_DATEFORMAT and CS_OPT_ISOLATION have their
// own lists, and CS_OPT_ROWCOUNT and CS_OPT_TEXTSIZE take an integer. A new option needs a value
// list that fits, the kOpt mask and a place above the null row.
const XC_VALUE_DEF xc_option_defs[] = {
    {"CS_OPT_ANSINULL", CS_OPT_ANSINULL, kU, kBoolean, kOpt},
    {"CS_OPT_ANSIPERM", CS_OPT_ANSIPERM, kU, kBoolean, kOpt},
    {"CS_OPT_ARITHABORT", CS_OPT_ARITHABORT, kU, kBoolean, kOpt},
    {"CS_OPT_ARITHIGNORE", CS_OPT_ARITHIGNORE, kU, kBoolean, kOpt},
    {"CS_OPT_DATEFIRST", CS_OPT_DATEFIRST, kU, kFirstDay, kOpt},
    {"CS_OPT_DATEFORMAT", CS_OPT_DATEFORMAT, kU, kDateFormat, kOpt},
    {"CS_OPT_FIPSFLAG", CS_OPT_FIPSFLAG, kU, kBoolean, kOpt},
    {"CS_OPT_FORCEPLAN", CS_OPT_FORCEPLAN, kU, kBoolean, kOpt},
    {"CS_OPT_FORMATONLY", CS_OPT_FORMATONLY, kU, kBoolean, kOpt},
    {"CS_OPT_GETDATA", CS_OPT_GETDATA, kU, kBoolean, kOpt},
    {"CS_OPT_ISOLATION", CS_OPT_ISOLATION, kU, kIsolation, kOpt},
    {"CS_OPT_NOCOUNT", CS_OPT_NOCOUNT, kU, kBoolean, kOpt},
    {"CS_OPT_NOEXEC", CS_OPT_NOEXEC, kU, kBoolean, kOpt},
    {"CS_OPT_PARSEONLY", CS_OPT_PARSEONLY, kU, kBoolean, kOpt},
    {"CS_OPT_QUOTED_IDENT", CS_OPT_QUOTED_IDENT, kU, kBoolean, kOpt},
    {"CS_OPT_RESTREES", CS_OPT_RESTREES, kU, kBoolean, kOpt},
    {"CS_OPT_ROWCOUNT", CS_OPT_ROWCOUNT, kU, kInteger, kOpt},
    {"CS_OPT_SHOWPLAN", CS_OPT_SHOWPLAN, kU, kBoolean, kOpt},
    {"CS_OPT_STATS_IO", CS_OPT_STATS_IO, kU, kBoolean, kOpt},
    {"CS_OPT_STATS_TIME", CS_OPT_STATS_TIME, kU, kBoolean, kOpt},
    {"CS_OPT_STR_RTRUNC", CS_OPT_STR_RTRUNC, kU, kBoolean, kOpt},
    {"CS_OPT_TEXTSIZE", CS_OPT_TEXTSIZE, kU, kInteger, kOpt},
    {"CS_OPT_TRUNCIGNORE", CS_OPT_TRUNCIGNORE, kU, kBoolean, kOpt},
    {nullptr, 0, 0, nullptr, 0},
};
