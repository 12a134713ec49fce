/*
 * Turns the results of a command into one comparable string and adds input parameters to commands.
 * drain_results labels each result through type_name and passes the fetchable ones to
 * rows_as_text, which reads them to the end before the next ct_results call. Failures go into the
 * string as text starting with "!", so a test that compares the string sees them without separate
 * checks.
 */
#include "unit/client/server_fixture.h"

#include <cstring>

namespace {

std::string type_name(CS_INT t) {
  switch (t) {
    case CS_ROW_RESULT:
      return "row";
    case CS_CURSOR_RESULT:
      return "cursor";
    case CS_PARAM_RESULT:
      return "param";
    case CS_STATUS_RESULT:
      return "status";
    case CS_CMD_DONE:
      return "done";
    case CS_CMD_SUCCEED:
      return "succeed";
    case CS_CMD_FAIL:
      return "fail";
    default:
      return "type" + std::to_string(t);
  }
}

// Reads every row of the current result column by column as text.
std::string rows_as_text(CS_COMMAND *cmd) {
  CS_INT ncols = 0;
  if (ct_res_info(cmd, CS_NUMDATA, &ncols, CS_UNUSED, nullptr) != CS_SUCCEED) return "!info";
  // Sized before binding, because ct__bind keeps these addresses for the later fetches and a
  // reallocation would leave them dangling.
  std::vector<std::vector<char>> bufs(static_cast<size_t>(ncols), std::vector<char>(300));
  std::vector<CS_INT> lens(static_cast<size_t>(ncols));
  std::vector<CS_INT> inds(static_cast<size_t>(ncols));
  std::string out;
  for (CS_INT i = 1; i <= ncols; ++i) {
    CS_DATAFMT fmt;
    if (ct__describe(cmd, i, &fmt) != CS_SUCCEED) return "!describe";
    out += (i == 1 ? "" : ",") + std::string(fmt.name);
    // Overriding the described type makes the library convert each value to text; 300 must match
    // the buffer size above.
    fmt.datatype = CS_CHAR_TYPE;
    fmt.format = CS_FMT_UNUSED;
    fmt.maxlength = 300;
    fmt.count = 1;
    if (ct__bind(cmd, i, &fmt, bufs[static_cast<size_t>(i - 1)].data(),
                 &lens[static_cast<size_t>(i - 1)],
                 &inds[static_cast<size_t>(i - 1)]) != CS_SUCCEED) {
      return "!bind";
    }
  }
  CS_INT rows = 0;
  CS_RETCODE rc;
  while ((rc = ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &rows)) == CS_SUCCEED) {
    out += "(";
    for (size_t i = 0; i < bufs.size(); ++i) {
      // An indicator of -1 means null. Otherwise the length bounds the text, as CS_FMT_UNUSED adds
      // no terminator.
      out += (i == 0 ? "" : ",") +
             (inds[i] == -1 ? std::string("NULL")
                            : std::string(bufs[i].data(), static_cast<size_t>(lens[i])));
    }
    out += ")";
  }
  if (rc != CS_END_DATA) out += "!fetch" + std::to_string(rc);
  return out;
}

}  // namespace

std::string drain_results(CS_COMMAND *cmd) {
  std::string out;
  CS_INT type = 0;
  CS_RETCODE rc;
  while ((rc = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (!out.empty()) out += " ";
    // Two columns and one row followed by completion read "row[a,b(1,NULL)] done".
    out += type_name(type);
    if (type == CS_ROW_RESULT || type == CS_CURSOR_RESULT || type == CS_PARAM_RESULT ||
        type == CS_STATUS_RESULT) {
      out += "[" + rows_as_text(cmd) + "]";
    }
  }
  if (rc != CS_END_RESULTS) out += " !results" + std::to_string(rc);
  return out;
}

CS_RETCODE add_char_param(CS_COMMAND *cmd, const char *name, const std::string &value) {
  CS_DATAFMT fmt;
  std::memset(&fmt, 0, sizeof fmt);
  // The zeroed struct keeps a terminator after a name cut here.
  std::strncpy(fmt.name, name, CS_MAX_NAME - 1);
  fmt.namelen = CS_NULLTERM;
  fmt.datatype = CS_CHAR_TYPE;
  fmt.maxlength = 255;
  fmt.status = CS_INPUTVALUE;
  return ct__param(cmd, &fmt, value.data(), static_cast<CS_INT>(value.size()), 0);
}

CS_RETCODE add_int_param(CS_COMMAND *cmd, const char *name, CS_INT value) {
  CS_DATAFMT fmt;
  std::memset(&fmt, 0, sizeof fmt);
  std::strncpy(fmt.name, name, CS_MAX_NAME - 1);
  fmt.namelen = CS_NULLTERM;
  fmt.datatype = CS_INT_TYPE;
  fmt.status = CS_INPUTVALUE;
  // An integer has a fixed size, so no length is passed.
  return ct__param(cmd, &fmt, &value, CS_UNUSED, 0);
}
