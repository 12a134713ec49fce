/*
 * tm_branch.h: what the Windows test TMs share: the settings files as a Windows editor writes
 * them (a byte-order mark, CRLF), set in the process's own environment the way a TM sets them
 * (SetEnvironmentVariableA, which the C library's copy never sees), one branch through a
 * switch table, and the log that the environment named.
 */
#ifndef ZORXA_TESTS_SYSTEM_WIN_TM_BRANCH_H
#define ZORXA_TESTS_SYSTEM_WIN_TM_BRANCH_H

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "zorxa/xa.h"

#define TM_SERVER "QVSL"
#define TM_USER "tm"
#define TM_PASSWORD "win-tm-secret"

static int tm_fail(const char *program, const char *what) {
  fprintf(stderr, "%s: %s (error %lu)\n", program, what, (unsigned long)GetLastError());
  return 0;
}

static int tm_write_file(const char *path, const char *text) {
  FILE *f = fopen(path, "wb");
  if (f == NULL) return 0;
  int ok = fputs(text, f) >= 0;
  return fclose(f) == 0 && ok;
}

/* Makes the work folder with an interfaces file and an xa_config for the LRM win_lrm, and
 * names them and the log (written to log) in the environment. */
static int tm_prepare(const char *program, const char *work_arg, char *log, size_t log_size) {
  char work[MAX_PATH];
  if (GetFullPathNameA(work_arg, sizeof work, work, NULL) == 0)
    return tm_fail(program, "GetFullPathNameA");
  CreateDirectoryA(work, NULL);
  char ifile[MAX_PATH + 32];
  char config[MAX_PATH + 32];
  snprintf(ifile, sizeof ifile, "%s\\interfaces", work);
  snprintf(config, sizeof config, "%s\\xa_config", work);
  snprintf(log, log_size, "%s\\xa.log", work);
  if (!tm_write_file(ifile, "\xEF\xBB\xBF" TM_SERVER "  embedded  tm.db\r\n") ||
      !tm_write_file(
          config, "\xEF\xBB\xBF[all]\r\n\r\n[xa]\r\nlrm = win_lrm\r\nserver = " TM_SERVER "\r\n"))
    return tm_fail(program, "cannot write the settings files");
  if (!SetEnvironmentVariableA("QVS_INTERFACES", ifile) ||
      !SetEnvironmentVariableA("XACONFIGFILE", config) ||
      !SetEnvironmentVariableA("XALOGFILE", log))
    return tm_fail(program, "SetEnvironmentVariableA");
  return 1;
}

static int tm_answer(const char *program, const char *verb, int got, int want) {
  if (got == want) return 1;
  fprintf(stderr, "%s: %s answered %d, not %d\n", program, verb, got, want);
  return 0;
}

/* open, start, end, prepare (no work: read-only) and close of rmid 1 on LRM win_lrm. */
static int tm_run_branch(const char *program, const struct xa_switch_t *sw) {
  char open_string[] = "-Nwin_lrm -U" TM_USER " -P" TM_PASSWORD;
  XID xid;
  memset(&xid, 0, sizeof xid);
  xid.formatID = 0x5A4F52;
  xid.gtrid_length = 2;
  xid.bqual_length = 2;
  memcpy(xid.data, "g1b1", 4);
  return tm_answer(program, "xa_open", sw->xa_open_entry(open_string, 1, TMNOFLAGS), XA_OK) &&
         tm_answer(program, "xa_start", sw->xa_start_entry(&xid, 1, TMNOFLAGS), XA_OK) &&
         tm_answer(program, "xa_end", sw->xa_end_entry(&xid, 1, TMSUCCESS), XA_OK) &&
         tm_answer(program, "xa_prepare", sw->xa_prepare_entry(&xid, 1, TMNOFLAGS), XA_RDONLY) &&
         tm_answer(program, "xa_close", sw->xa_close_entry(open_string, 1, TMNOFLAGS), XA_OK);
}

/* The log named by XALOGFILE was opened and the configuration file was read. */
static int tm_check_log(const char *program, const char *log) {
  FILE *f = fopen(log, "rb");
  char text[16384] = "";
  size_t n = f != NULL ? fread(text, 1, sizeof text - 1, f) : 0;
  if (f != NULL) fclose(f);
  text[n] = '\0';
  if (strstr(text, " started") != NULL && strstr(text, "Using config file") != NULL) return 1;
  fprintf(stderr, "%s: the log named by XALOGFILE (%s) holds:\n%s\n", program, log, text);
  return 0;
}

#endif
