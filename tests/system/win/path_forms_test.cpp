// The forms of a log path a Windows integrator writes: drive letters, backslashes, forward
// slashes, the \\?\ prefix, blanks, a relative name. Each must open, take a line and follow a
// rename, whatever form named it.
#include <direct.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "log/xalog.h"
#include "support/log_capture.h"

namespace {

uint64_t g_now = 0;
uint64_t fake_clock() {
  return g_now;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PathFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xalog_test_set_clock(&fake_clock);
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    dir_ = std::string(temp) + "zorxa path forms " + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
  }
  void TearDown() override {
    xalog_test_reset();
    xalog_test_set_clock(nullptr);
    for (const char *name : {"\\xa.log", "\\xa.log.1"}) DeleteFileA((dir_ + name).c_str());
    RemoveDirectoryA(dir_.c_str());
  }
  std::string dir_;  // a drive-letter path with backslashes and blanks
};

TEST_F(PathFormsTest, EveryFormOpensWritesAndFollowsARename) {
  const std::string file = dir_ + "\\xa.log";
  std::string slashes = file;
  for (char &c : slashes) c = c == '\\' ? '/' : c;
  const struct {
    const char *what;
    std::string path;
  } cases[] = {
      {"drive letter, backslashes, blanks", file},
      {"forward slashes", slashes},
      {"\\\\?\\ prefix", "\\\\?\\" + file},
      {"relative to the current folder", "xa.log"},
  };
  char cwd[MAX_PATH];
  ASSERT_NE(_getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(_chdir(dir_.c_str()), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    xalog_test_reset();
    ASSERT_EQ(xalog_open_file(c.path.c_str()), 1) << c.path;
    xalog_msg("f", "first", 1, XALOG_NOTE);
    // Renamed away: the first line a second later goes to a new file by the same name, found
    // from the folder the log was opened in, whatever the current folder is meanwhile.
    ASSERT_TRUE(MoveFileA(file.c_str(), (file + ".1").c_str())) << GetLastError();
    ASSERT_EQ(_chdir(cwd), 0);
    g_now += 1000;
    xalog_msg("f", "second", 2, XALOG_NOTE);
    ASSERT_EQ(_chdir(dir_.c_str()), 0);
    xalog_test_reset();
    EXPECT_NE(read_file(file + ".1").find("[f/1] Note: first\n"), std::string::npos);
    EXPECT_NE(read_file(file).find("[f/2] Note: second\n"), std::string::npos) << read_file(file);
    ASSERT_TRUE(DeleteFileA(file.c_str()));
    ASSERT_TRUE(DeleteFileA((file + ".1").c_str()));
  }
  ASSERT_EQ(_chdir(cwd), 0);
}

}  // namespace
