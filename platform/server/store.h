/*
 * store.h: the server's database file.
 *
 * Internal to the engine. One SQLite file per server, in WAL mode with synchronous FULL and
 * an exclusive lock for as long as the server has it open, so that two servers never share
 * a file. Every public write is all or nothing (a savepoint). Alone it is its own SQLite
 * transaction: when it returns true the change is on disk, when it returns false nothing of
 * it is. Between begin_group and commit_group several writes share one transaction, and so
 * one fsync: each is on disk once commit_group returns true; one that failed left nothing,
 * and the others stand. Every value reaches SQLite as a bound parameter, never as SQL text.
 *
 * Not thread-safe: the engine serialises calls (its database mutex).
 *
 * Tables:
 *   kv(key, value)                      committed data, keys and values as byte strings
 *   branches(name, state, heuristic, mode, opt1, record)   prepared (state 7) and heuristic
 *                                       branches, each in one row: `record` holds its
 *                                       after-images and locks (encode_branch_record)
 *   branch_writes(name, key, value)     a branch's after-images as files before the record
 *   branch_locks(name, key, exclusive)  column kept them (record NULL); read, never written
 *   users(name, salt, hash, iterations, dtm, admin)
 *   settings(name, value)               integer settings (dtm_enabled, ...)
 * A prepare is one row, so its sync writes as few pages as its data needs; a commit deletes
 * that row only when the branch was prepared, and the old tables only while the file still
 * had rows of that form when it was opened.
 */
#ifndef QVS_STORE_H
#define QVS_STORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qvs {

// After-images by key: a value, or nullopt for a deleted key.
using WriteSet = std::map<std::string, std::optional<std::string>>;

struct StoredUser {
  std::string name;
  std::string salt;
  std::string hash;
  uint32_t iterations = 0;
  bool dtm = true;
  bool admin = false;
};

using LockSet = std::map<std::string, bool>;  // key -> exclusive

struct StoredBranch {
  std::string name;
  int32_t state = 7;
  int32_t heuristic = 0;
  int32_t mode = 0;
  bool opt1 = false;
  WriteSet writes;     // as loaded
  LockSet locks;       // as loaded
  std::string record;  // what prepare stores: encode_branch_record of the writes and locks
};

// A branch's after-images and locks as the one value of its row, built by the request's
// thread before the write joins a group, so that the group's leader only binds and steps.
std::string encode_branch_record(const WriteSet &writes, const LockSet &locks);
// False when the bytes are not such a record (a damaged file).
bool decode_branch_record(std::string_view record, WriteSet *writes, LockSet *locks);

struct StoredState {
  std::map<std::string, std::string> kv;
  std::vector<StoredBranch> branches;
  std::vector<StoredUser> users;
  std::map<std::string, int32_t> settings;
};

class Store {
 public:
  using WriteHook = std::function<void(std::string_view branch, int index)>;

  Store() = default;
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  bool open(const std::string &path, std::string *error);
  // Closes the file as it stands (no transaction is ever left open between calls).
  void close();
  bool is_open() const { return db_ != nullptr; }

  bool load(StoredState *out, std::string *error);

  // A group of writes in one transaction. A write that fails may end the whole transaction
  // (a full disk, an I/O error): in_transaction() then says false, and the writes of the
  // group before it are gone with it.
  bool begin_group(std::string *error);
  bool commit_group(std::string *error);
  bool in_transaction() const;

  // Applies writes to kv and, when the branch was prepared (stored), removes its row. The
  // hook, when set, is called before each write with the branch's name (empty for none).
  bool commit(std::string_view branch, bool stored, const WriteSet &writes, const WriteHook &hook,
              std::string *error);
  // Stores the branch's row with its record; no row of that name may exist.
  bool prepare(const StoredBranch &branch, std::string *error);
  // Removes a branch's rows (rollback of a prepared branch, forget).
  bool remove_branch(std::string_view name, std::string *error);
  // Applies `apply` to kv, keeps the branch row with its heuristic code, drops its writes
  // and locks.
  bool complete_heuristically(std::string_view name, int32_t heuristic, const WriteSet &apply,
                              std::string *error);
  bool put_user(const StoredUser &user, std::string *error);
  bool remove_user(std::string_view name, std::string *error);
  bool set_setting(std::string_view name, int32_t value, std::string *error);

 private:
  // Every statement of the store, prepared on first use and kept until close.
  enum Sql : uint8_t {
    kLoadKv,
    kLoadSettings,
    kLoadUsers,
    kLoadBranches,
    kLoadWrites,
    kLoadLocks,
    kPutKv,
    kDeleteKv,
    kDeleteWrites,
    kDeleteLocks,
    kDeleteBranch,
    kInsertBranch,
    kSetHeuristic,
    kPutUser,
    kDeleteUser,
    kPutSetting,
    kBegin,
    kCommit,
    kRollback,
    kSavepoint,
    kRelease,
    kRollbackTo,
    kSqlCount
  };
  static const char *const kSqlText[kSqlCount];

  // The kept statement, null when it cannot be prepared.
  sqlite3_stmt *statement(Sql which);
  bool run(Sql which, std::string *error);
  bool exec(const char *sql, std::string *error);
  bool begin(std::string *error);
  bool finish(bool ok, std::string *error);
  bool delete_branch_rows(std::string_view name, bool keep_row, std::string *error);
  bool add_record_column(std::string *error);
  bool write_kv(const std::string &key, const std::optional<std::string> &value,
                std::string *error);

  sqlite3 *db_ = nullptr;
  sqlite3_stmt *stmts_[kSqlCount] = {};
  bool group_ = false;  // between begin_group and commit_group
  // The file had branches without a record when it was opened: their rows in the old tables
  // go with them.
  bool old_rows_ = false;
};

}  // namespace qvs

#endif
