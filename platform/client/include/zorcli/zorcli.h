/*
 * zorcli.h: the public interface of the QVS client library (libzorclient.so).
 *
 * Contexts, connections, commands and results, message handling, the object store, a few
 * utilities and the configuration-file reader. Applications and the XA interface library use
 * the same shared object, so both see one object store and one set of contexts per process.
 *
 * Every call returns a CS_RETCODE: CS_SUCCEED (1) is success. Lengths use three markers:
 * CS_UNUSED (the argument is ignored or the field is absent), CS_NULLTERM (a NUL-terminated
 * text) and, in object-store keys, CS_WILDCARD (matches any value).
 *
 * Thread safety: contexts and the object store may be used from any thread. A connection and
 * its commands are used by one thread at a time; ct_cancel may be called from another thread.
 */
#ifndef ZORCLI_ZORCLI_H
#define ZORCLI_ZORCLI_H

#include <stdint.h>

#if defined(_WIN32)
#define ZORCLI_API __declspec(dllexport)
#else
#define ZORCLI_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CS_INT;
typedef int32_t CS_RETCODE;
typedef int32_t CS_BOOL;
typedef int16_t CS_SMALLINT;
typedef uint8_t CS_BYTE;
typedef char CS_CHAR;
typedef void CS_VOID;

typedef struct cs_context CS_CONTEXT;
typedef struct cs_connection CS_CONNECTION;
typedef struct cs_command CS_COMMAND;
typedef struct cs_locale CS_LOCALE;

/* ---- Return codes ---------------------------------------------------------------------- */
#define CS_SUCCEED 1
#define CS_FAIL 0
#define CS_MEM_ERROR (-1)
#define CS_PENDING (-2)
#define CS_QUIET (-3)
#define CS_BUSY (-4)
#define CS_INTERRUPT (-5)
#define CS_BLK_HAS_TEXT (-6)
#define CS_CONTINUE (-7)
#define CS_CANCELED (-202)
#define CS_ROW_FAIL (-203)
#define CS_END_DATA (-204)
#define CS_END_RESULTS (-205)
#define CS_END_ITEM (-206)
#define CS_NOMSG (-207)
#define CS_TIMED_OUT (-208)
#define CS_PASSTHRU_EOM (-210)
#define CS_PASSTHRU_MORE (-211)
#define CS_TRYING (-213)
#define CS_EBADPARAM (-214)
#define CS_EBADLEN (-215)
#define CS_ENOCNVRT (-216)
#define CS_EOVERFLOW (-101)
#define CS_EUNDERFLOW (-102)
#define CS_EPRECISION (-103)
#define CS_ESCALE (-104)
#define CS_ESYNTAX (-105)
#define CS_EFORMAT (-106)
#define CS_EDOMAIN (-107)
#define CS_EDIVZERO (-108)
#define CS_ERESOURC (-109)
#define CS_ENULLNOIND (-110)
#define CS_ETRUNCNOIND (-111)
#define CS_ENOBIND (-112)
#define CS_TRUNCATED (-113)
#define CS_ESTYLE (-114)
#define CS_EBADXLT (-115)
#define CS_ENOXLT (-116)

/* ---- Markers and booleans -------------------------------------------------------------- */
#define CS_TRUE 1
#define CS_FALSE 0
#define CS_UNUSED (-99999)
#define CS_NULLTERM (-9)
#define CS_WILDCARD (-99)
#define CS_NO_LIMIT (-9999)

/* ---- Actions ----------------------------------------------------------------------------- */
#define CS_GET 4201
#define CS_SET 4202
#define CS_INIT 4203
#define CS_SUPPORTED 4204
#define CS_MSGLIMIT 4205
#define CS_STATUS 4206
#define CS_CLEAR 35

/* ---- Client versions ------------------------------------------------------------------- */
#define CS_VERSION_110 1101
#define CS_VERSION_110_NO_LRGID 1100
#define CS_VERSION_120 1101
#define CS_VERSION_120_NO_LRGID 1100
#define CS_VERSION_125 12501
#define CS_VERSION_125_NO_LRGID 12500
#define CS_VERSION_150 15001
#define CS_VERSION_150_NO_LRGID 15000

/* ---- Context and connection properties --------------------------------------------------- */
#define CS_USERNAME 9100
#define CS_PASSWORD 9101
#define CS_APPNAME 9102
#define CS_HOSTNAME 9103
#define CS_TDS_VERSION 9105
#define CS_PACKETSIZE 9107
#define CS_NETIO 9110
#define CS_NOINTERRUPT 9111
#define CS_TEXTLIMIT 9112
#define CS_HIDDEN_KEYS 9113
#define CS_IFILE 9115 /* context: path of the interfaces file */
#define CS_LOGIN_TIMEOUT 9116
#define CS_TIMEOUT 9117
#define CS_MAX_CONNECT 9118
#define CS_EXTRA_INF 9121
#define CS_ANSI_BINDS 9123
#define CS_CUR_STATUS 9126 /* command: status of the command's cursor (CS_CURSTAT_*) */
#define CS_CUR_NAME 9128   /* command: name of the command's cursor */
#define CS_DIAG_TIMEOUT 9132
#define CS_DISABLE_POLL 9133
#define CS_SEC_ENCRYPTION 9135
#define CS_SEC_CHALLENGE 9136
#define CS_SEC_NEGOTIATE 9137
#define CS_CTX_ANSI_BINDS 9142 /* context: ANSI-style binds for all connections */
#define CS_CON_STATUS 9143     /* connection: CS_CONSTAT_* bits */
#define CS_VER_STRING 9144     /* context: version text of the library */
#define CS_ASYNC_NOTIFS 9145
#define CS_THREAD_RESOURCE 9147 /* context: the CS_THREAD primitives */
#define CS_SEC_APPDEFINED 9149
#define CS_ABORT_CONDITION 9190 /* connection: milliseconds before a blocked call is abandoned */
#define CS_HAFAILOVER 9196
/* context and connection: microseconds to watch for a reply before blocking, 0 (off, the
   default) to 2000; see docs/client.md */
#define CS_REPLY_POLL 9300

#define CS_SYNC_IO 8111 /* value of CS_NETIO */
#define CS_ASYNC_IO 8112

#define CS_CONSTAT_CONNECTED 0x1
#define CS_CONSTAT_DEAD 0x2

/* TDS versions accepted by CS_TDS_VERSION. */
#define CS_TDS_40 7360
#define CS_TDS_42 7361
#define CS_TDS_46 7362
#define CS_TDS_50 7364

/* cs_dt_info */
#define CS_DT_CONVFMT 7345
#define CS_DATES_SHORT 0
#define CS_DATES_LONG 9

/* ---- Connection close ------------------------------------------------------------------ */
#define CS_FORCE_CLOSE 301

/* ---- Options (ct_options) ---------------------------------------------------------------- */
#define CS_OPT_DATEFIRST 5001
#define CS_OPT_TEXTSIZE 5002
#define CS_OPT_STATS_TIME 5003
#define CS_OPT_STATS_IO 5004
#define CS_OPT_ROWCOUNT 5005
#define CS_OPT_DATEFORMAT 5007
#define CS_OPT_ISOLATION 5008
#define CS_OPT_SHOWPLAN 5013
#define CS_OPT_NOEXEC 5014
#define CS_OPT_ARITHIGNORE 5015
#define CS_OPT_TRUNCIGNORE 5016
#define CS_OPT_ARITHABORT 5017
#define CS_OPT_PARSEONLY 5018
#define CS_OPT_GETDATA 5020
#define CS_OPT_NOCOUNT 5021
#define CS_OPT_FORCEPLAN 5023
#define CS_OPT_FORMATONLY 5024
#define CS_OPT_CHAINXACTS 5025
#define CS_OPT_CURCLOSEONXACT 5026
#define CS_OPT_FIPSFLAG 5027
#define CS_OPT_RESTREES 5028
#define CS_OPT_ANSINULL 5034
#define CS_OPT_QUOTED_IDENT 5035
#define CS_OPT_ANSIPERM 5036
#define CS_OPT_STR_RTRUNC 5037
#define CS_OPT_LEVEL1 1
#define CS_OPT_LEVEL3 3

/* ---- Capabilities (ct_capability) ---------------------------------------------------------- */
#define CS_CAP_REQUEST 1
#define CS_CAP_RESPONSE 2
#define CS_RES_NOMSG 1
#define CS_RES_NOEED 2
#define CS_RES_NOPARAM 3
#define CS_DATA_NOINT1 4
#define CS_DATA_NOINT2 5
#define CS_DATA_NOINT4 6
#define CS_DATA_NOBIT 7
#define CS_DATA_NOBIN 10
#define CS_DATA_NOVBIN 11
#define CS_DATA_NOMNY8 12
#define CS_DATA_NOMNY4 13
#define CS_DATA_NOCHAR 14
#define CS_DATA_NOVCHAR 15
#define CS_DATA_NOFLT4 16
#define CS_DATA_NOFLT8 17
#define CS_DATA_NONUM 18
#define CS_DATA_NOTEXT 19
#define CS_DATA_NOIMAGE 20
#define CS_DATA_NODEC 21
#define CS_DATA_NOLCHAR 22
#define CS_DATA_NOLBIN 23
#define CS_DATA_NOINTN 24
#define CS_DATA_NODATETIMEN 25
#define CS_DATA_NOMONEYN 26
#define CS_CON_NOOOB 27
#define CS_CON_NOINBAND 28
#define CS_PROTO_NOTEXT 29
#define CS_PROTO_NOBULK 30
#define CS_DATA_NOSENSITIVITY 31
#define CS_DATA_NOBOUNDARY 32
#define CS_RES_NOTDSDEBUG 33
#define CS_RES_NOSTRIPBLANKS 34
#define CS_DATA_NOINT8 35

/* ---- Commands ---------------------------------------------------------------------------- */
#define CS_LANG_CMD 5201
#define CS_RPC_CMD 5202
#define CS_NO_RECOMPILE 5211
#define CS_RECOMPILE 5212
#define CS_MORE 5213
#define CS_END 5214

#define CS_INPUTVALUE 5221 /* status of a parameter: an input value */
#define CS_RETURN 5222     /* status of a parameter: a return parameter */

/* ---- Results ----------------------------------------------------------------------------- */
#define CS_ROW_RESULT 4040
#define CS_CURSOR_RESULT 4041
#define CS_PARAM_RESULT 4042
#define CS_STATUS_RESULT 4043
#define CS_MSG_RESULT 4044
#define CS_COMPUTE_RESULT 4045
#define CS_CMD_DONE 4046
#define CS_CMD_SUCCEED 4047
#define CS_CMD_FAIL 4048
#define CS_ROWFMT_RESULT 4049
#define CS_DESCRIBE_RESULT 4051

#define CS_NUMDATA 803 /* ct_res_info: number of columns of the current result */
#define CS_ROW_COUNT 804

#define CS_CANCEL_CURRENT 6000
#define CS_CANCEL_ALL 6001
#define CS_CANCEL_ATTN 6002
#define CS_CANCEL_PENDING 6003 /* discard results the server has sent, keep the command */

/* ---- Data types and formats ---------------------------------------------------------------- */
#define CS_CHAR_TYPE 0
#define CS_BINARY_TYPE 1
#define CS_INT_TYPE 8

#define CS_FMT_UNUSED 0x0
#define CS_FMT_NULLTERM 0x1
#define CS_FMT_PADBLANK 0x2
#define CS_FMT_PADNULL 0x4

#define CS_MAX_NAME 132
#define CS_MAX_MSG 1024

typedef struct cs_datafmt {
  CS_CHAR name[CS_MAX_NAME]; /* column or parameter name, NUL-terminated */
  CS_INT namelen;
  CS_INT datatype; /* CS_CHAR_TYPE, CS_INT_TYPE, ... */
  CS_INT format;   /* CS_FMT_* */
  CS_INT maxlength;
  CS_INT scale;
  CS_INT precision;
  CS_INT status; /* CS_INPUTVALUE, CS_RETURN */
  CS_INT count;  /* rows per ct_fetch for bound arrays */
  CS_INT usertype;
  CS_LOCALE *locale;
} CS_DATAFMT;

/* ---- Cursors and dynamic statements -------------------------------------------------------- */
#define CS_CURSOR_DECLARE 5301
#define CS_CURSOR_OPEN 5302
#define CS_CURSOR_CLOSE 5303
#define CS_CURSOR_DEALLOC 5304
#define CS_DEALLOC 5305 /* option of CS_CURSOR_CLOSE, and the ct_dynamic deallocation */
#define CS_PREPARE 5306
#define CS_EXECUTE 5307

#define CS_CURSTAT_NONE 0x0
#define CS_CURSTAT_DECLARED 0x1
#define CS_CURSTAT_OPEN 0x2
#define CS_CURSTAT_CLOSED 0x4

/* ---- Messages ---------------------------------------------------------------------------- */
#define CS_SERVERMSG_CB 2
#define CS_CLIENTMSG_CB 3
#define CS_CLIENTMSG_TYPE 4700
#define CS_SERVERMSG_TYPE 4701
#define CS_ALLMSG_TYPE 4702

/* Severities of client messages. */
#define CS_SV_INFORM 0
#define CS_SV_API_FAIL 1
#define CS_SV_RETRY_FAIL 2
#define CS_SV_RESOURCE_FAIL 3
#define CS_SV_CONFIG_FAIL 4
#define CS_SV_COMM_FAIL 5
#define CS_SV_INTERNAL_FAIL 6
#define CS_SV_FATAL 7

/* Client message number: bits 0-7 number, 8-15 severity, 16-23 origin, 24-31 layer. */
typedef struct cs_clientmsg {
  CS_INT severity;
  CS_INT msgnumber;
  CS_CHAR msgstring[CS_MAX_MSG];
  CS_INT msgstringlen;
  CS_INT osnumber;
  CS_CHAR osstring[CS_MAX_MSG];
  CS_INT osstringlen;
} CS_CLIENTMSG;

typedef struct cs_servermsg {
  CS_INT msgnumber;
  CS_INT state;
  CS_INT severity;
  CS_CHAR text[CS_MAX_MSG];
  CS_INT textlen;
  CS_CHAR svrname[CS_MAX_NAME];
  CS_INT svrnlen;
  CS_CHAR proc[CS_MAX_NAME];
  CS_INT proclen;
  CS_INT line;
} CS_SERVERMSG;

typedef CS_RETCODE (*CS_CLIENTMSG_FUNC)(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_CLIENTMSG *msg);
typedef CS_RETCODE (*CS_SERVERMSG_FUNC)(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_SERVERMSG *msg);

/* ---- Thread primitives (cs_config CS_THREAD_RESOURCE) -------------------------------------- */
typedef struct cs_thread {
  CS_RETCODE (*create_mutex)(CS_VOID **mutex);
  CS_RETCODE (*delete_mutex)(CS_VOID *mutex);
  CS_RETCODE (*take_mutex)(CS_VOID *mutex);
  CS_RETCODE (*release_mutex)(CS_VOID *mutex);
  CS_RETCODE (*create_event)(CS_VOID **event);
  CS_RETCODE (*delete_event)(CS_VOID *event);
  CS_RETCODE (*signal_event)(CS_VOID *event);
  CS_RETCODE (*reset_event)(CS_VOID *event);
  CS_RETCODE (*waitfor_event)(CS_VOID *event, CS_INT timeout_ms);
  CS_RETCODE (*thread_id)(CS_VOID *buffer, CS_INT buflen, CS_INT *outlen);
} CS_THREAD;

/* ---- Object store -------------------------------------------------------------------------- */
#define CS_CONNECTNAME 1 /* object types used by the XA library and applications */
#define CS_CURSORNAME 2
#define CS_STATEMENTNAME 3
#define CS_TABLENAME 99
#define CS_OBJ_NAME 256
/* Or'ed into the CS_GET or CS_CLEAR of cs__objects: only entries that hold the connection
 * given in the object data (which must be there) take part, so that a caller can find and
 * clear its own connection's objects past other connections' entries of the same key. */
#define CS_OBJ_ON_CONNECTION 0x10000

typedef struct cs_objname {
  CS_BOOL thinkexists; /* CS_TRUE: the caller expects the object to exist */
  CS_INT object_type;
  CS_CHAR last_name[CS_OBJ_NAME];
  CS_INT lnlen;
  CS_CHAR first_name[CS_OBJ_NAME];
  CS_INT fnlen;
  CS_VOID *scope;
  CS_INT scopelen;
  CS_VOID *thread;
  CS_INT threadlen;
} CS_OBJNAME;

typedef struct cs_objdata {
  CS_BOOL actuallyexists;
  CS_CONNECTION *connection;
  CS_COMMAND *command;
  CS_VOID *buffer;
  CS_INT buflen; /* capacity on input, stored length on output */
} CS_OBJDATA;

/* ---- Contexts ---------------------------------------------------------------------------- */
ZORCLI_API CS_RETCODE cs_ctx_global(CS_INT version, CS_CONTEXT **ctx);
ZORCLI_API CS_RETCODE cs_ctx_alloc(CS_INT version, CS_CONTEXT **ctx);
ZORCLI_API CS_RETCODE cs_ctx_drop(CS_CONTEXT *ctx);
ZORCLI_API CS_RETCODE cs_config(CS_CONTEXT *ctx, CS_INT action, CS_INT property, CS_VOID *buf,
                                CS_INT buflen, CS_INT *outlen);
ZORCLI_API CS_RETCODE cs_diag(CS_CONTEXT *ctx, CS_INT operation, CS_INT type, CS_INT index,
                              CS_VOID *buffer);
ZORCLI_API CS_RETCODE cs_dt_info(CS_CONTEXT *ctx, CS_INT action, CS_LOCALE *locale, CS_INT type,
                                 CS_INT item, CS_VOID *buf, CS_INT buflen, CS_INT *outlen);
ZORCLI_API CS_RETCODE cs__objects(CS_CONTEXT *ctx, CS_INT action, CS_OBJNAME *name,
                                  CS_OBJDATA *data);

ZORCLI_API CS_RETCODE ct_init(CS_CONTEXT *ctx, CS_INT version);
ZORCLI_API CS_RETCODE ct_exit(CS_CONTEXT *ctx, CS_INT option);
ZORCLI_API CS_RETCODE ct_config(CS_CONTEXT *ctx, CS_INT action, CS_INT property, CS_VOID *buf,
                                CS_INT buflen, CS_INT *outlen);
ZORCLI_API CS_RETCODE ct_callback(CS_CONTEXT *ctx, CS_CONNECTION *conn, CS_INT action,
                                  CS_INT type, CS_VOID *func);

/* ---- Connections ------------------------------------------------------------------------- */
ZORCLI_API CS_RETCODE ct_con_alloc(CS_CONTEXT *ctx, CS_CONNECTION **conn);
ZORCLI_API CS_RETCODE ct_con_drop(CS_CONNECTION *conn);
ZORCLI_API CS_RETCODE ct_con_props(CS_CONNECTION *conn, CS_INT action, CS_INT property,
                                   CS_VOID *buf, CS_INT buflen, CS_INT *outlen);
ZORCLI_API CS_RETCODE ct_options(CS_CONNECTION *conn, CS_INT action, CS_INT option,
                                 CS_VOID *param, CS_INT paramlen, CS_INT *outlen);
ZORCLI_API CS_RETCODE ct_capability(CS_CONNECTION *conn, CS_INT action, CS_INT type,
                                    CS_INT capability, CS_VOID *value);
ZORCLI_API CS_RETCODE ct_connect(CS_CONNECTION *conn, const CS_CHAR *server, CS_INT snamelen);
ZORCLI_API CS_RETCODE ct_close(CS_CONNECTION *conn, CS_INT option);
ZORCLI_API CS_RETCODE ct__diag(CS_CONNECTION *conn, CS_INT operation, CS_INT type, CS_INT index,
                               CS_VOID *buffer);

/* ---- Commands and results ------------------------------------------------------------------ */
ZORCLI_API CS_RETCODE ct_cmd_alloc(CS_CONNECTION *conn, CS_COMMAND **cmd);
ZORCLI_API CS_RETCODE ct_cmd_drop(CS_COMMAND *cmd);
ZORCLI_API CS_RETCODE ct_cmd_props(CS_COMMAND *cmd, CS_INT action, CS_INT property, CS_VOID *buf,
                                   CS_INT buflen, CS_INT *outlen);
ZORCLI_API CS_RETCODE ct_command(CS_COMMAND *cmd, CS_INT type, const CS_VOID *buf, CS_INT buflen,
                                 CS_INT option);
ZORCLI_API CS_RETCODE ct__param(CS_COMMAND *cmd, CS_DATAFMT *fmt, const CS_VOID *data,
                                CS_INT datalen, CS_SMALLINT indicator);
ZORCLI_API CS_RETCODE ct_send(CS_COMMAND *cmd);
ZORCLI_API CS_RETCODE ct_results(CS_COMMAND *cmd, CS_INT *result_type);
ZORCLI_API CS_RETCODE ct_res_info(CS_COMMAND *cmd, CS_INT type, CS_VOID *buf, CS_INT buflen,
                                  CS_INT *outlen);
ZORCLI_API CS_RETCODE ct__describe(CS_COMMAND *cmd, CS_INT item, CS_DATAFMT *fmt);
ZORCLI_API CS_RETCODE ct__bind(CS_COMMAND *cmd, CS_INT item, CS_DATAFMT *fmt, CS_VOID *buf,
                               CS_INT *datalen, CS_INT *indicator);
ZORCLI_API CS_RETCODE ct_fetch(CS_COMMAND *cmd, CS_INT type, CS_INT offset, CS_INT option,
                               CS_INT *rows_read);
ZORCLI_API CS_RETCODE ct_cancel(CS_CONNECTION *conn, CS_COMMAND *cmd, CS_INT type);
ZORCLI_API CS_RETCODE ct_cursor(CS_COMMAND *cmd, CS_INT type, const CS_CHAR *name, CS_INT namelen,
                                const CS_CHAR *text, CS_INT textlen, CS_INT option);
ZORCLI_API CS_RETCODE ct_dynamic(CS_COMMAND *cmd, CS_INT type, const CS_CHAR *id, CS_INT idlen,
                                 const CS_CHAR *buf, CS_INT buflen);

/* ---- Utilities ----------------------------------------------------------------------------- */
ZORCLI_API const char *com_getenv(const char *name);
ZORCLI_API void *com_memsetfn_nt(void *dst, int value, CS_INT len);
ZORCLI_API int com_memcmpfn_nt(const void *a, const void *b, CS_INT len);
ZORCLI_API int com_unsignstrcmp(const char *a, const char *b);
ZORCLI_API int com_unsignstricmp(const char *a, const char *b);

/* ---- Configuration-file reader ---------------------------------------------------------------- */
/* Reader state: opaque storage owned by the caller, valid from intl_open to intl_close. */
typedef struct intl_state {
  void *impl;
  char reserved[56];
} INTL_STATE;

ZORCLI_API CS_RETCODE intl_open(const char *path, INTL_STATE *state);
ZORCLI_API char *intl_nextsection(INTL_STATE *state, CS_INT *status);
ZORCLI_API char *intl_nextentry(INTL_STATE *state, CS_INT *status);
ZORCLI_API char *intl_nextvalue(INTL_STATE *state, CS_INT *status);
ZORCLI_API CS_RETCODE intl_close(INTL_STATE *state);

#ifdef __cplusplus
}
#endif

#endif
