// The password hashes: the primitives against published vectors, and the users table as the
// engine writes and reads it.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "password_hash.h"
#include "store.h"

namespace qvs::crypto {
namespace {

std::string hex(std::string_view bytes) {
  static const char *k = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s.push_back(k[b >> 4]);
    s.push_back(k[b & 15]);
  }
  return s;
}

std::string hex(const Digest &d) {
  return hex(std::string_view(reinterpret_cast<const char *>(d.data()), d.size()));
}

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(PasswordHashTest, Pbkdf2Vectors) {
  // RFC 7914 section 11 (first block of each); the empty password must hash too.
  struct {
    const char *password, *salt;
    uint32_t iterations;
    const char *out;
  } const kVectors[] = {
      {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
      {"", "salt", 1, "f135c27993baf98773c5cdb40a5706ce6a345cde61b000a67858650cd6a324d7"},
  };
  for (const auto &v : kVectors) {
    SCOPED_TRACE(v.password);
    Digest d{};
    ASSERT_TRUE(pbkdf2_sha256(v.password, v.salt, v.iterations, &d));
    EXPECT_EQ(hex(d), v.out);
  }
  Digest d{};
  EXPECT_FALSE(pbkdf2_sha256("x", "salt", 0, &d));
}

TEST(PasswordHashTest, EqualDigestsAndSalts) {
  Digest a{}, b{};
  ASSERT_TRUE(pbkdf2_sha256("x", "salt", 1, &a));
  b = a;
  EXPECT_TRUE(equal_digests(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(equal_digests(a, b));
  b = a;
  b[0] ^= 0x80;
  EXPECT_FALSE(equal_digests(a, b));
  std::string s1, s2;
  ASSERT_TRUE(random_salt(&s1));
  ASSERT_TRUE(random_salt(&s2));
  EXPECT_EQ(s1.size(), kSaltBytes);
  EXPECT_NE(s1, s2);
}

// A users row written by the engine's earlier, self-contained hash code (captured from a real
// server file): the format did not change, so the login still works.
TEST(PasswordHashTest, HashStoredBeforeStillVerifies) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string db = dir.file("legacy.db");
  {
    Store store;
    std::string error;
    ASSERT_TRUE(store.open(db, &error)) << error;
    StoredUser u;
    u.name = "legacy";
    u.salt = unhex("e348b7c36d2c6bf7be409915f072d58d");
    u.hash = unhex("df40e8e1be6c532e8bde32bb8bd935c6b83c900a4103b29b1d7ccd00d0719dbb");
    u.iterations = 4096;
    ASSERT_TRUE(store.put_user(u, &error)) << error;
    store.close();
  }
  EngineOptions o;
  o.server_name = "SRV_PasswordHash_Legacy";
  std::string error;
  auto engine = Engine::open(db, o, &error);
  ASSERT_NE(engine, nullptr) << error;
  EXPECT_NE(engine->login("legacy", "before-libcrypto", "t").session, nullptr);
  EXPECT_EQ(engine->login("legacy", "before-libcrypto!", "t").session, nullptr);
  EXPECT_EQ(engine->login("legacy", "", "t").session, nullptr);
  engine->close();
}

// Users the engine stores now: fresh salts, so one password gives two different hashes, and
// each verifies after the file is opened again.
TEST(PasswordHashTest, NewUsersGetTheirOwnSalt) {
  test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string db = dir.file("new.db");
  EngineOptions o;
  o.server_name = "SRV_PasswordHash_New";
  o.password_iterations = 3;
  o.users = {User{"u1", "same", true, false}, User{"u2", "same", true, false}};
  std::string error;
  {
    auto engine = Engine::open(db, o, &error);
    ASSERT_NE(engine, nullptr) << error;
    engine->close();
  }
  StoredState state;
  {
    Store store;
    ASSERT_TRUE(store.open(db, &error)) << error;
    ASSERT_TRUE(store.load(&state, &error)) << error;
    store.close();
  }
  ASSERT_EQ(state.users.size(), 2u);
  for (const StoredUser &u : state.users) {
    EXPECT_EQ(u.salt.size(), kSaltBytes);
    EXPECT_EQ(u.hash.size(), sizeof(Digest));
    EXPECT_EQ(u.iterations, 3u);
  }
  EXPECT_NE(state.users[0].salt, state.users[1].salt);
  EXPECT_NE(state.users[0].hash, state.users[1].hash);
  o.users.clear();
  auto engine = Engine::open(db, o, &error);
  ASSERT_NE(engine, nullptr) << error;
  EXPECT_NE(engine->login("u1", "same", "t").session, nullptr);
  EXPECT_NE(engine->login("u2", "same", "t").session, nullptr);
  EXPECT_EQ(engine->login("u2", "other", "t").session, nullptr);
  engine->close();
}

}  // namespace
}  // namespace qvs::crypto
