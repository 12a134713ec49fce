// Shared fixture of the engine tests: a server on a fresh file in its own temp directory,
// two logins, and short helpers for the DTM RPCs and the command language.
#ifndef TESTS_UNIT_SERVER_FIXTURE_H
#define TESTS_UNIT_SERVER_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"
#include "qvs/engine.h"

namespace qvs::test {

inline constexpr const char *kBegin = "$beginZorDtmXact";
inline constexpr const char *kAttach = "$attachZorDtmXact";
inline constexpr const char *kDetach = "$detachZorDtmXact";
inline constexpr const char *kStatus = "$statusZorDtmXact";
inline constexpr const char *kPrepare = "$prepareZorDtmXact";
inline constexpr const char *kCommit = "$commitZorDtmXact";
inline constexpr const char *kRollback = "$rollbackZorDtmXact";
inline constexpr const char *kForget = "$forgetZorDtmXact";

inline std::vector<Param> dtm_params(const std::string &name, int32_t status, int32_t flags,
                                     std::optional<int32_t> mode = std::nullopt) {
  std::vector<Param> p;
  p.push_back(Param{"@name", Value::Char(name), 255});
  if (mode) p.push_back(Param{"@mode", Value::Int(*mode), 0});
  p.push_back(Param{"@status", Value::Int(status), 0});
  p.push_back(Param{"@flags", Value::Int(flags), 0});
  return p;
}

// Sends a DTM RPC; begin gets the @mode every TM type sends.
inline Reply dtm(Session &s, const char *rpc, const std::string &name, int32_t status,
                 int32_t flags) {
  std::optional<int32_t> mode;
  if (std::string(rpc) == kBegin) mode = 0x30000;
  return s.rpc(rpc, dtm_params(name, status, flags, mode));
}

// The return status of a DTM reply, checking the reply's shape on the way.
inline int32_t S(const Reply &r) {
  return r.status();
}
inline std::optional<int32_t> X(const Reply &r) {
  int32_t x = 0;
  if (r.param("@xactstatus", &x)) return x;
  return std::nullopt;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvs_test_XXXXXX").string();
    char *p = mkdtemp(tmpl.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string file(const char *name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline EngineOptions test_options(const std::string &server) {
  EngineOptions o;
  o.server_name = server;
  o.lock_wait_timeout = std::chrono::milliseconds(150);
  o.attach_wait_timeout = std::chrono::milliseconds(150);
  o.password_iterations = 2;
  o.users = {User{"tm", "tm-secret", true, false}, User{"app", "app-secret", false, false},
             User{"sa", "sa-secret", true, true}};
  return o;
}

// A unique server name per test, so that tests can run in parallel in one process too.
inline std::string unique_server() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("SRV_") + info->test_suite_name() + "_" + info->name();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    db_ = dir_.file("server.db");
    reopen();
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (engine_) engine_->close();
  }

  // Opens (again) the engine on the same file and logs in sessions a and b.
  void reopen(bool crash = false) {
    a_.reset();
    b_.reset();
    if (engine_) {
      if (crash) {
        engine_->crash();
      } else {
        engine_->close();
      }
      engine_.reset();
    }
    std::string error;
    engine_ = Engine::open(db_, options(), &error);
    ASSERT_NE(engine_, nullptr) << error;
    a_ = login("tm");
    b_ = login("tm");
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }

  // A new, empty server file for the next case of a table.
  void fresh() {
    db_ = dir_.file(("server" + std::to_string(++files_) + ".db").c_str());
    reopen();
  }

  virtual EngineOptions options() { return test_options(unique_server()); }

  std::unique_ptr<Session> login(const std::string &user) {
    LoginResult r = engine_->login(user, user + "-secret", "test");
    return std::move(r.session);
  }

  std::optional<BranchInfo> branch(const std::string &name) const {
    for (BranchInfo &b : engine_->branches()) {
      if (b.name == name) return b;
    }
    return std::nullopt;
  }

  // The committed value of a key as a fresh session outside any branch reads it, or
  // nullopt; "<fail>" when the read itself failed.
  std::optional<std::string> read(const std::string &key) {
    auto s = login("tm");
    if (!s) return "<fail>";
    Reply r = s->language("select '" + key + "'");
    const Item *rows = r.first(ItemKind::kRowResult);
    if (rows == nullptr) return "<fail>";
    if (rows->rows.empty()) return std::nullopt;
    return rows->rows[0][1].text;
  }

  TempDir dir_;
  int files_ = 0;
  std::string db_;
  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Session> a_, b_;
};

inline int32_t num(Msg m) {
  return kMessages[static_cast<size_t>(m)].number;
}

inline bool failed(const Reply &r) {
  return r.first(ItemKind::kCmdFail) != nullptr;
}
inline int32_t done_count(const Reply &r) {
  const Item *d = r.first(ItemKind::kCmdDone);
  return d == nullptr ? -2 : d->row_count;
}
inline int32_t first_message(const Reply &r) {
  const Item *m = r.first(ItemKind::kMessage);
  return m == nullptr ? 0 : m->message.number;
}

}  // namespace qvs::test

#endif
