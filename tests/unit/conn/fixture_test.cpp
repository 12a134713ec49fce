// The shared fixture itself: what it promises the connection and DTM tests.
#include <gtest/gtest.h>

#include <cstring>

#include "config/registry.h"
#include "config/xa_config.h"
#include "qvs/engine.h"
#include "support/embedded_server.h"

namespace {

using zortest::EmbeddedServer;

// Reports only whether the login as a whole worked: the two property calls are unchecked, so a
// refused name or password shows up as a failed connect.
bool logs_in(const EmbeddedServer &s, const std::string &user) {
  CS_CONNECTION *c = nullptr;
  if (ct_con_alloc(s.context(), &c) != CS_SUCCEED) return false;
  ct_con_props(c, CS_SET, CS_USERNAME, const_cast<char *>(user.c_str()), CS_NULLTERM, nullptr);
  ct_con_props(c, CS_SET, CS_PASSWORD, const_cast<char *>(s.password().c_str()), CS_NULLTERM,
               nullptr);
  const bool ok = ct_connect(c, s.server().c_str(), CS_NULLTERM) == CS_SUCCEED;
  // A connection has to be closed before it can be dropped; the forced close does not wait for
  // anything pending.
  if (ok) ct_close(c, CS_FORCE_CLOSE);
  ct_con_drop(c);
  return ok;
}

TEST(EmbeddedServerFixture, ServerUsersAdapterAndRegistryAreReady) {
  EmbeddedServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(logs_in(s, s.dtm_user()));
  EXPECT_TRUE(logs_in(s, s.plain_user()));
  EXPECT_NE(s.engine(), nullptr);
  EXPECT_EQ(xa_active_adapter, &xa_tux_adapter);
  EXPECT_EQ(xa_serial_take(), CS_SUCCEED);
  EXPECT_EQ(xa_serial_release(), CS_SUCCEED);

  XA_LRMINFO *lrm = s.add_lrm(3);
  ASSERT_NE(lrm, nullptr);
  EXPECT_EQ(s.server(), lrm->server_name);
  EXPECT_EQ(s.dtm_user(), lrm->user_name);
  EXPECT_TRUE(xa_lrm_list_empty(lrm));
}

TEST(EmbeddedServerFixture, EachFixtureHasItsOwnServerAndLeavesNothingBehind) {
  // Kept outside the block so that the name survives its fixture and can be compared with the
  // second one's.
  std::string first;
  {
    EmbeddedServer s(&xa_mts_adapter);
    ASSERT_TRUE(s.ok()) << s.error();
    first = s.server();
    ASSERT_NE(s.add_lrm(1), nullptr);
  }
  // Checked after the block, because it is the destructor that has to put the adapter, the
  // registry and the path back.
  EXPECT_EQ(xa_active_adapter, &xa_none_adapter);
  EXPECT_EQ(xal_registry_head(), nullptr);
  EXPECT_STREQ(xal_config_path(), "");
  EmbeddedServer s;
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_NE(first, s.server());
}

}  // namespace
