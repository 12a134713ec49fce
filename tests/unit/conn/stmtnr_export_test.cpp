// The statement-number export as an application reaches it: by name in the shared object.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(StmtNrExport, ApplicationsFindItByNameInTheLibrary) {
  void *lib = dlopen(ZORXA_SHARED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using Fn = int (*)(int);
  auto fn = reinterpret_cast<Fn>(dlsym(lib, "ZorXA_GetStatementNr"));
  ASSERT_NE(fn, nullptr) << dlerror();
  // Nothing is open in this process: no associated connection.
  EXPECT_EQ(fn(1), -6);
  dlclose(lib);
}

}  // namespace
