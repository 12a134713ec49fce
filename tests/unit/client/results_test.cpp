// Commands and results through the embedded server: RPCs with parameters, language
// commands, describe/bind/fetch with row arrays, cancel.
#include <cstring>
#include <string>

#include "unit/client/server_fixture.h"

namespace {

using ResultsTest = ServerTest;

// Sends a DTM RPC the way the XA library does.
void send_dtm(CS_COMMAND *cmd, const char *rpc, const std::string &name, CS_INT status,
              CS_INT flags, bool with_mode = false) {
  ASSERT_EQ(ct_command(cmd, CS_RPC_CMD, rpc, CS_NULLTERM, CS_NO_RECOMPILE), CS_SUCCEED);
  ASSERT_EQ(add_char_param(cmd, "@name", name), CS_SUCCEED);
  if (with_mode) {
    ASSERT_EQ(add_int_param(cmd, "@mode", 0x30000), CS_SUCCEED);
  }
  ASSERT_EQ(add_int_param(cmd, "@status", status), CS_SUCCEED);
  ASSERT_EQ(add_int_param(cmd, "@flags", flags), CS_SUCCEED);
  ASSERT_EQ(ct_send(cmd), CS_SUCCEED);
}

TEST_F(ResultsTest, RpcWithParametersGivesParameterAndStatusResults) {
  CS_CONNECTION *c = connect();
  CS_COMMAND *cmd = nullptr;
  ASSERT_EQ(ct_cmd_alloc(c, &cmd), CS_SUCCEED);
  send_dtm(cmd, "$beginZorDtmXact", "b1", 1, 0x10, true);
  EXPECT_EQ(drain_results(cmd), "status[(0)] done");
  send_dtm(cmd, "$statusZorDtmXact", "b1", 0, 0);
  EXPECT_EQ(drain_results(cmd), "status[(1)] done");
  send_dtm(cmd, "$detachZorDtmXact", "nobranch", 2, 0);
  EXPECT_EQ(drain_results(cmd), "param[@xactstatus(-2)] status[(-128)] done");
}

}  // namespace
