// The XID and the switch table as the transaction manager's compiler lays them out: the one
// of an LP64 system (Linux) or of an LLP64 one (64-bit Windows, where long has 32 bits). A TM
// built by another compiler for the same system reads the exported tables at these offsets.
#include <gtest/gtest.h>

#include <cstddef>

#include "zorxa/xa.h"

namespace {

struct Layout {
  size_t xid_size, xid_gtrid_length, xid_bqual_length, xid_data;
  size_t switch_size, switch_flags, switch_version, switch_open, switch_complete;
};

constexpr Layout kLp64{152, 8, 16, 24, 128, 32, 40, 48, 120};
constexpr Layout kLlp64{140, 4, 8, 12, 120, 32, 36, 40, 112};

TEST(Layout, XidAndSwitchTableMatchTheSystemsDataModel) {
  static_assert(sizeof(void *) == 8, "64-bit builds only");
  const Layout &want = sizeof(long) == 4 ? kLlp64 : kLp64;
  EXPECT_EQ(sizeof(XID), want.xid_size);
  EXPECT_EQ(offsetof(XID, formatID), 0u);
  EXPECT_EQ(offsetof(XID, gtrid_length), want.xid_gtrid_length);
  EXPECT_EQ(offsetof(XID, bqual_length), want.xid_bqual_length);
  EXPECT_EQ(offsetof(XID, data), want.xid_data);
  EXPECT_EQ(sizeof(XID::data), 128u);

  EXPECT_EQ(sizeof(xa_switch_t), want.switch_size);
  EXPECT_EQ(offsetof(xa_switch_t, name), 0u);
  EXPECT_EQ(offsetof(xa_switch_t, flags), want.switch_flags);
  EXPECT_EQ(offsetof(xa_switch_t, version), want.switch_version);
  EXPECT_EQ(offsetof(xa_switch_t, xa_open_entry), want.switch_open);
  EXPECT_EQ(offsetof(xa_switch_t, xa_complete_entry), want.switch_complete);
#if defined(_WIN64)
  EXPECT_EQ(&want, &kLlp64) << "64-bit Windows is LLP64";
#endif
}

}  // namespace
