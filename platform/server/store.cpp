// The database file. Every statement is prepared once per open file and kept: a write
// that shares its fsync with others costs little more than the statements it steps.
#include "store.h"

#include <sqlite3.h>

#include <utility>

namespace qvs {
namespace {

// Keeps the server's state in one SQLite file and makes each public write to it all or nothing.
// open takes the file and brings its tables up to date, load then reads them into a StoredState,
// and a write goes through begin, bind and step, then finish. The savepoint between begin and
// finish is a transaction of its own, or a nested step when begin_group has already opened one.
// After open, SQL runs through the statements kept in stmts_, borrowed for one use at a time by a
// Stmt. load must come before branches are deleted, because it finds out whether the old tables
// hold rows to clear.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS branches(name BLOB PRIMARY KEY, state INTEGER NOT NULL,"
    " heuristic INTEGER NOT NULL, mode INTEGER NOT NULL, opt1 INTEGER NOT NULL, record BLOB)"
    " WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS branch_writes(name BLOB NOT NULL, key BLOB NOT NULL,"
    " value BLOB, PRIMARY KEY(name, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS branch_locks(name BLOB NOT NULL, key BLOB NOT NULL,"
    " exclusive INTEGER NOT NULL, PRIMARY KEY(name, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS users(name BLOB PRIMARY KEY, salt BLOB NOT NULL,"
    " hash BLOB NOT NULL, iterations INTEGER NOT NULL, dtm INTEGER NOT NULL,"
    " admin INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value INTEGER NOT NULL)"
    " WITHOUT ROWID;";

// The high byte goes first, so 258 is stored as 0, 0, 1, 2. A size must fit in 32 bits to be read
// back unchanged.
void put_u32(std::string *out, size_t v) {
  const auto u = static_cast<uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  out->append(b, 4);
}

void put_bytes(std::string *out, std::string_view bytes) {
  put_u32(out, bytes.size());
  out->append(bytes);
}

// Reads a record's fields, every length checked against the bytes that are left.
class RecordReader {
 public:
  explicit RecordReader(std::string_view r) : r_(r) {}
  bool u32(uint32_t *v) {
    // A field that is cut short takes nothing from the view; the caller gives up on the whole
    // record at the first false.
    if (r_.size() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v = (*v << 8) | static_cast<uint8_t>(r_[static_cast<size_t>(i)]);
    r_.remove_prefix(4);
    return true;
  }
  bool byte(uint8_t *v) {
    if (r_.empty()) return false;
    *v = static_cast<uint8_t>(r_[0]);
    r_.remove_prefix(1);
    return true;
  }
  bool bytes(std::string *out) {
    uint32_t n = 0;
    // The length is compared after its own four bytes are gone: a length of 5 with 3 bytes left is
    // refused before assign could read past the end.
    if (!u32(&n) || r_.size() < n) return false;
    out->assign(r_.data(), n);
    r_.remove_prefix(n);
    return true;
  }
  bool end() const { return r_.empty(); }

 private:
  std::string_view r_;
};

}  // namespace

// The record: the count of after-images, each a key, a byte 1 and a value or a byte 0 (a
// deleted key); then the count of locks, each a key and a byte 1 (exclusive) or 0. Counts
// and lengths are 4-byte big-endian.
std::string encode_branch_record(const WriteSet &writes, const LockSet &locks) {
  // The 8 is the two counts. A write takes 9 bytes beside its key and value (two lengths and the
  // flag), a lock 5. Key "a" with value "xy" and a lock on "a" give 8 + 12 + 6 = 26, the exact
  // length; a deleted key has no value length, so for it the estimate is 4 too high, which costs
  // nothing but room.
  size_t size = 8;
  for (const auto &[key, value] : writes) size += 9 + key.size() + (value ? value->size() : 0);
  for (const auto &[key, exclusive] : locks) size += 5 + key.size();
  std::string out;
  out.reserve(size);
  put_u32(&out, writes.size());
  for (const auto &[key, value] : writes) {
    put_bytes(&out, key);
    out.push_back(value ? '\1' : '\0');
    if (value) put_bytes(&out, *value);
  }
  put_u32(&out, locks.size());
  for (const auto &[key, exclusive] : locks) {
    put_bytes(&out, key);
    out.push_back(exclusive ? '\1' : '\0');
  }
  return out;
}

// Adds to the two maps without clearing them, and may leave them partly filled when it returns
// false. A key that occurs twice keeps its last entry.
bool decode_branch_record(std::string_view record, WriteSet *writes, LockSet *locks) {
  RecordReader r(record);
  uint32_t n = 0;
  if (!r.u32(&n)) return false;
  // The count is not used to reserve memory: a false, huge count just ends the loop at the first
  // field that is not there.
  for (uint32_t i = 0; i < n; ++i) {
    std::string key, value;
    uint8_t has = 0;
    // A flag above 1 is refused rather than read as true, and the value is read only when the flag
    // says there is one.
    if (!r.bytes(&key) || !r.byte(&has) || has > 1 || (has == 1 && !r.bytes(&value))) {
      return false;
    }
    (*writes)[key] = has == 1 ? std::optional<std::string>(std::move(value)) : std::nullopt;
  }
  if (!r.u32(&n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string key;
    uint8_t exclusive = 0;
    if (!r.bytes(&key) || !r.byte(&exclusive) || exclusive > 1) return false;
    (*locks)[key] = exclusive == 1;
  }
  // Bytes left over after the locks mean the record is not of this form, so they fail it too.
  return r.end();
}

// Indexed by the Sql enum, so the texts must stay in the enum's order: a new statement goes into
// both at the same place. The insert into branches has no OR REPLACE, unlike those for kv, users
// and settings, so a second prepare under one name fails instead of overwriting the first.
const char *const Store::kSqlText[kSqlCount] = {
    "SELECT key, value FROM kv ORDER BY key",
    "SELECT name, value FROM settings",
    "SELECT name, salt, hash, iterations, dtm, admin FROM users ORDER BY name",
    "SELECT name, state, heuristic, mode, opt1, record FROM branches ORDER BY name",
    "SELECT key, value FROM branch_writes WHERE name = ?1",
    "SELECT key, exclusive FROM branch_locks WHERE name = ?1",
    "INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)",
    "DELETE FROM kv WHERE key = ?1",
    "DELETE FROM branch_writes WHERE name = ?1",
    "DELETE FROM branch_locks WHERE name = ?1",
    "DELETE FROM branches WHERE name = ?1",
    "INSERT INTO branches(name, state, heuristic, mode, opt1, record)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "UPDATE branches SET heuristic = ?2, record = ?3 WHERE name = ?1",
    "INSERT OR REPLACE INTO users(name, salt, hash, iterations, dtm, admin)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "DELETE FROM users WHERE name = ?1",
    "INSERT OR REPLACE INTO settings(name, value) VALUES(?1, ?2)",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT w",
    "RELEASE w",
    "ROLLBACK TO w",
};

sqlite3_stmt *Store::statement(Sql which) {
  // A reference to the slot itself, so that a successful prepare is remembered for the next call.
  // After a failure the slot is null again and the next call tries once more.
  sqlite3_stmt *&st = stmts_[which];
  if (st == nullptr && db_ != nullptr &&
      sqlite3_prepare_v3(db_, kSqlText[which], -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
          SQLITE_OK) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  return st;
}

namespace {

// One use of a kept statement: reset, its bindings cleared, when the use ends. Values are
// bound without a copy, so everything bound must outlive the use.
class Stmt {
 public:
  // A null statement starts the use in an error state, so the binds do nothing and step returns
  // the error. Callers can therefore pass statement() straight in and check once, at the end.
  explicit Stmt(sqlite3_stmt *st) : st_(st), rc_(st != nullptr ? SQLITE_OK : SQLITE_ERROR) {}
  ~Stmt() {
    if (st_ != nullptr) {
      // The reset comes first because SQLite refuses to change the bindings of a statement in
      // mid-run, and an unfinished read would otherwise stay open. Clearing then drops the
      // pointers to the caller's bytes.
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  Stmt(const Stmt &) = delete;
  Stmt &operator=(const Stmt &) = delete;

  void bind(int i, std::string_view bytes) {
    if (rc_ == SQLITE_OK) {
      // An empty view may have a null pointer, which SQLite would bind as NULL and a NOT NULL
      // column would refuse; the literal gives it a zero-length blob instead.
      rc_ = sqlite3_bind_blob(st_, i, bytes.empty() ? "" : bytes.data(), int(bytes.size()),
                              SQLITE_STATIC);
    }
  }
  void bind_text(int i, std::string_view text) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(st_, i, text.data(), int(text.size()), SQLITE_STATIC);
    }
  }
  void bind_int(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, v);
  }
  void bind_null(int i) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(st_, i);
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    // The first failed bind or step is kept in rc_ and comes back from every later step.
    if (rc_ != SQLITE_OK) return rc_;
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  bool run() { return step() == SQLITE_DONE; }
  std::string blob(int col) const {
    // SQLite gives a null pointer for a zero-length blob as well as for NULL, and both become an
    // empty string here. A caller that must tell them apart asks is_null.
    const void *p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p == nullptr ? std::string() : std::string(static_cast<const char *>(p), size_t(n));
  }
  bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }

 private:
  sqlite3_stmt *st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Returns false so that callers can write "s.run() || fail(...)". The message is that of the
// connection's latest failure, so it must be fetched before another call on the connection
// replaces it.
bool fail(sqlite3 *db, std::string *error) {
  if (error != nullptr) *error = db != nullptr ? sqlite3_errmsg(db) : "database not open";
  return false;
}

}  // namespace

Store::~Store() {
  close();
}

void Store::close() {
  // Statements go before the connection: sqlite3_close_v2 would otherwise put off the real close,
  // and with it the release of the file's lock, until the last of them is finalized.
  for (sqlite3_stmt *&st : stmts_) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool Store::run(Sql which, std::string *error) {
  Stmt s(statement(which));
  return s.run() || fail(db_, error);
}

bool Store::exec(const char *sql, std::string *error) {
  char *msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  if (error != nullptr) *error = msg != nullptr ? msg : "sqlite3_exec failed";
  // SQLite allocated the message, so it is freed here after the copy; freeing null does nothing.
  sqlite3_free(msg);
  return false;
}

bool Store::open(const std::string &path, std::string *error) {
  close();
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and needs closing, hence the
    // message first and close after it.
    fail(db_, error);
    close();
    return false;
  }
  // No waiting for a lock: another server keeps its lock until it closes the file, so a busy file
  // is reported at once.
  sqlite3_busy_timeout(db_, 0);
  // The exclusive lock is taken by the first write below and kept until close.
  if (!exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;",
            error) ||
      !exec("BEGIN IMMEDIATE;", error)) {
    if (error != nullptr && sqlite3_errcode(db_) == SQLITE_BUSY) {
      *error = "the database file is in use by another server";
    }
    close();
    return false;
  }
  // Tables, added column and commit belong to the BEGIN IMMEDIATE above, so a failure leaves no
  // half-made schema. CREATE TABLE IF NOT EXISTS does not touch an existing table, which is why
  // the column needs a step of its own.
  if (!exec(kSchema, error) || !add_record_column(error) || !exec("COMMIT;", error)) {
    // No error pointer is passed, so the message of the step that failed is kept.
    exec("ROLLBACK;", nullptr);
    close();
    return false;
  }
  return true;
}

// A file made before branches had their record in their row gets the column; its branches
// keep their rows in the old tables (record NULL).
bool Store::add_record_column(std::string *error) {
  sqlite3_stmt *probe = nullptr;
  // The probe is compiled and never stepped: compiling fails when the column does not exist, and
  // that is the whole test.
  const bool has = sqlite3_prepare_v2(db_, "SELECT record FROM branches LIMIT 0", -1, &probe,
                                      nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  return has || exec("ALTER TABLE branches ADD COLUMN record BLOB;", error);
}

// Adds to *out, which should start empty, and may leave it partly filled on failure. A loop that
// ends with anything but SQLITE_DONE was cut short by an error, so its rows are not taken for the
// whole table.
bool Store::load(StoredState *out, std::string *error) {
  if (db_ == nullptr) return fail(db_, error);
  {
    Stmt s(statement(kLoadKv));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out->kv.emplace(s.blob(0), s.blob(1));
    if (rc != SQLITE_DONE) return fail(db_, error);
  }
  {
    Stmt s(statement(kLoadSettings));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out->settings[s.blob(0)] = int32_t(s.integer(1));
    if (rc != SQLITE_DONE) return fail(db_, error);
  }
  {
    Stmt s(statement(kLoadUsers));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      out->users.push_back(StoredUser{s.blob(0), s.blob(1), s.blob(2), uint32_t(s.integer(3)),
                                      s.integer(4) != 0, s.integer(5) != 0});
    }
    if (rc != SQLITE_DONE) return fail(db_, error);
  }
  {
    Stmt s(statement(kLoadBranches));
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      StoredBranch b;
      b.name = s.blob(0);
      b.state = int32_t(s.integer(1));
      b.heuristic = int32_t(s.integer(2));
      b.mode = int32_t(s.integer(3));
      b.opt1 = s.integer(4) != 0;
      if (s.is_null(5)) {
        old_rows_ = true;
        // An empty record marks the branch for the second pass below. No real record can be
        // mistaken for it, since even one without writes and locks has its two counts, 8 bytes.
        b.record.clear();
      } else if (b.record = s.blob(5); !decode_branch_record(b.record, &b.writes, &b.locks)) {
        if (error != nullptr) *error = "the stored record of a branch is damaged";
        return false;
      }
      out->branches.push_back(std::move(b));
    }
    if (rc != SQLITE_DONE) return fail(db_, error);
  }
  for (StoredBranch &b : out->branches) {
    if (!b.record.empty()) continue;  // its record is in its row
    // Declared inside the loop so that the kept statement is reset before the next branch binds
    // its name; SQLite refuses a bind on a statement that is still running.
    Stmt w(statement(kLoadWrites));
    w.bind(1, b.name);
    int rc;
    while ((rc = w.step()) == SQLITE_ROW) {
      b.writes[w.blob(0)] = w.is_null(1) ? std::nullopt : std::optional<std::string>(w.blob(1));
    }
    if (rc != SQLITE_DONE) return fail(db_, error);
    Stmt l(statement(kLoadLocks));
    l.bind(1, b.name);
    while ((rc = l.step()) == SQLITE_ROW) b.locks[l.blob(0)] = l.integer(1) != 0;
    if (rc != SQLITE_DONE) return fail(db_, error);
  }
  return true;
}

// Outside a transaction the SAVEPOINT starts one; within a group it nests. After true, the caller
// must reach finish on every path.
bool Store::begin(std::string *error) {
  if (db_ == nullptr) return fail(db_, error);
  return run(kSavepoint, error);
}

bool Store::finish(bool ok, std::string *error) {
  // Outside a group the release is the commit, and it may fail.
  if (ok && run(kRelease, error)) return true;
  // Fills in a message only when the failed step left none.
  if (error != nullptr && error->empty()) *error = sqlite3_errmsg(db_);
  // An error that ended the whole transaction took the savepoint with it.
  if (in_transaction()) {
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so the release after it
    // is needed to remove it. In a group, the writes before this one remain.
    run(kRollbackTo, nullptr);
    run(kRelease, nullptr);
  }
  // Alone, the savepoint was the transaction: none of it may stay open.
  if (!group_ && in_transaction()) run(kRollback, nullptr);
  return false;
}

bool Store::in_transaction() const {
  // SQLite turns autocommit off for a BEGIN and for an outermost savepoint alike, so this covers
  // both kinds of transaction.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

bool Store::begin_group(std::string *error) {
  if (db_ == nullptr) return fail(db_, error);
  group_ = run(kBegin, error);
  return group_;
}

bool Store::commit_group(std::string *error) {
  // Cleared before the COMMIT, so the group is over whatever the outcome. If an earlier error has
  // already ended the transaction, COMMIT fails for want of one and the whole group is reported as
  // failed.
  group_ = false;
  if (run(kCommit, error)) return true;
  // COMMIT failed: make sure the transaction is gone before reporting.
  if (in_transaction()) run(kRollback, nullptr);
  return false;
}

bool Store::write_kv(const std::string &key, const std::optional<std::string> &value,
                     std::string *error) {
  if (value) {
    Stmt s(statement(kPutKv));
    s.bind(1, key);
    s.bind(2, *value);
    if (!s.run()) return fail(db_, error);
  } else {
    // Deleting a key that is not there succeeds, since the statement still ends in SQLITE_DONE.
    Stmt s(statement(kDeleteKv));
    s.bind(1, key);
    if (!s.run()) return fail(db_, error);
  }
  return true;
}

bool Store::delete_branch_rows(std::string_view name, bool keep_row, std::string *error) {
  constexpr Sql kDeletes[] = {kDeleteBranch, kDeleteWrites, kDeleteLocks};
  // The branch's own row comes first in the list so that keep_row can skip it by starting at 1.
  // With keep_row and no old rows the range is 1 to 1: nothing runs and the result is true.
  for (int i = keep_row ? 1 : 0; i < (old_rows_ ? 3 : 1); ++i) {
    Stmt s(statement(kDeletes[i]));
    s.bind(1, name);
    if (!s.run()) return fail(db_, error);
  }
  return true;
}

bool Store::commit(std::string_view branch, bool stored, const WriteSet &writes,
                   const WriteHook &hook, std::string *error) {
  if (!begin(error)) return false;
  bool ok = true;
  int index = 0;
  for (const auto &[key, value] : writes) {
    if (hook) hook(branch, index);
    ++index;
    // Stops at the first failed write; the branch's row is then left alone and finish undoes the
    // writes already made.
    if (!(ok = write_kv(key, value, error))) break;
  }
  if (ok && stored) ok = delete_branch_rows(branch, false, error);
  return finish(ok, error);
}

bool Store::prepare(const StoredBranch &b, std::string *error) {
  if (!begin(error)) return false;
  Stmt s(statement(kInsertBranch));
  s.bind(1, b.name);
  s.bind_int(2, b.state);
  s.bind_int(3, b.heuristic);
  s.bind_int(4, b.mode);
  s.bind_int(5, b.opt1 ? 1 : 0);
  // Stores the record as given, not built from b.writes and b.locks: the caller must have filled
  // it. An empty one would go in as a zero-length blob, which load refuses as damaged.
  s.bind(6, b.record);
  return finish(s.run() || fail(db_, error), error);
}

bool Store::remove_branch(std::string_view name, std::string *error) {
  if (!begin(error)) return false;
  return finish(delete_branch_rows(name, false, error), error);
}

bool Store::complete_heuristically(std::string_view name, int32_t heuristic, const WriteSet &apply,
                                   std::string *error) {
  if (!begin(error)) return false;
  bool ok = true;
  for (auto it = apply.begin(); ok && it != apply.end(); ++it) {
    ok = write_kv(it->first, it->second, error);
  }
  if (ok) ok = delete_branch_rows(name, true, error);
  if (ok) {
    // Its after-images and locks are gone: an empty record.
    const std::string none = encode_branch_record({}, {});
    // Declared after the string it binds, so it is destroyed, and lets go of the bytes, before the
    // string is. The non-NULL record also moves an old-form branch to the new form.
    Stmt s(statement(kSetHeuristic));
    s.bind(1, name);
    s.bind_int(2, heuristic);
    s.bind(3, none);
    ok = s.run() || fail(db_, error);
  }
  return finish(ok, error);
}

bool Store::put_user(const StoredUser &u, std::string *error) {
  if (!begin(error)) return false;
  Stmt s(statement(kPutUser));
  s.bind(1, u.name);
  s.bind(2, u.salt);
  s.bind(3, u.hash);
  s.bind_int(4, u.iterations);
  s.bind_int(5, u.dtm ? 1 : 0);
  s.bind_int(6, u.admin ? 1 : 0);
  // run has stepped the statement to its end, so it does not hold up the release in finish
  // although its reset comes later, when s is destroyed.
  return finish(s.run() || fail(db_, error), error);
}

bool Store::remove_user(std::string_view name, std::string *error) {
  if (!begin(error)) return false;
  Stmt s(statement(kDeleteUser));
  s.bind(1, name);
  return finish(s.run() || fail(db_, error), error);
}

bool Store::set_setting(std::string_view name, int32_t value, std::string *error) {
  if (!begin(error)) return false;
  Stmt s(statement(kPutSetting));
  // Bound as text because the column is TEXT: SQLite never counts a blob equal to a text, so a
  // blob name would add a second row instead of replacing the first.
  s.bind_text(1, name);
  s.bind_int(2, value);
  return finish(s.run() || fail(db_, error), error);
}

}  // namespace qvs
