/*
 * Judges whether a refused XA call of one thread is explained by another thread's branch on the
 * same rmid. before() enters a start in the record, after() has judge() weigh the answer against
 * the other entries, and attempt_done() holds a refused thread back. The record is guarded by mu_,
 * while turn_ stays locked from before() to after() of a start or work, so the two must pair up on
 * one thread.
 */
#include "tests/torture/one_thread.h"

#include <chrono>

#include "tests/torture/torture.h"
#include "zorxa/xa.h"

namespace torture {

namespace {

constexpr auto kRefusedWait = std::chrono::seconds(5);

bool takes_turns(const std::string &verb) {
  return verb == "start" || verb == "work";
}

}  // namespace

void OneThreadOfControl::before(int thread, const std::string &verb, int rmid) {
  if (takes_turns(verb)) turn_.lock();
  std::lock_guard<std::mutex> lock(mu_);
  Rmid &r = rmids_[rmid];
  if (verb == "start") {
    // others is read before this thread adds its own entry; it remembers a branch whose end may
    // return, and leave wide, while this start is still running.
    starts_[thread] = {r.entries++, !r.wide.empty()};
    r.wide[thread] = Branch{};
  } else if (verb == "end") {
    auto it = r.wide.find(thread);
    // Once end is called the library may let go of the branch at any moment, so another start that
    // succeeds from here on is no fault.
    if (it != r.wide.end()) it->second.narrow = false;
  }
}

std::string OneThreadOfControl::after(int thread, const std::string &verb, int rmid,
                                      const std::string &gtrid, int rc) {
  std::string word;
  {
    std::lock_guard<std::mutex> lock(mu_);
    word = judge(thread, verb, rmid, gtrid, rc);
  }
  if (takes_turns(verb)) turn_.unlock();
  return word;
}

std::string OneThreadOfControl::judge(int thread, const std::string &verb, int rmid,
                                      const std::string &gtrid, int rc) {
  Rmid &r = rmids_[rmid];
  if (verb == "end") {
    auto it = r.wide.find(thread);
    const bool ended = it != r.wide.end() && it->second.ended;
    if (it != r.wide.end()) r.wide.erase(it);
    return ended && rc == XAER_PROTO ? "expected" : "";
  }
  if (verb != "start") return "";
  if (rc == XA_OK) {
    Branch &mine = r.wide[thread];
    mine.gtrid = gtrid;
    mine.narrow = true;
    for (const auto &[t, b] : r.wide) {
      if (t == thread || !b.narrow || b.ended) continue;
      journal_append(journal_, "P two branches associated on rmid " + std::to_string(rmid) +
                                   " of one TUX process at once: " + b.gtrid + " of thread " +
                                   std::to_string(t) + " and " + gtrid + " of thread " +
                                   std::to_string(thread));
    }
    return "";
  }
  // A failed start leaves no branch of its own, and with this entry gone whatever remains in wide
  // belongs to other threads.
  r.wide.erase(thread);
  if (rc != XAER_PROTO) return "";
  // Another thread's branch was (or came) within reach of the library during the call.
  const Call &call = starts_[thread];
  const bool explained = call.others || !r.wide.empty() || r.entries - call.entries > 1;
  Thread &me = threads_[thread];
  for (auto &[t, b] : r.wide) {
    b.ended = true;
    me.waits_for = t;
    // An owner with 3 attempts finished is in its fourth, so until becomes 4. With several
    // branches, the last in thread order is the one waited for.
    me.until = threads_[t].attempts + 1;
  }
  return explained ? "expected" : "";
}

void OneThreadOfControl::attempt_done(int thread) {
  std::unique_lock<std::mutex> lock(mu_);
  Thread &me = threads_[thread];
  // Counted before the wait, so that two threads waiting for each other are both released.
  ++me.attempts;
  cv_.notify_all();
  if (me.waits_for < 0) return;
  const Thread &other = threads_[me.waits_for];
  cv_.wait_for(lock, kRefusedWait, [&] { return other.finished || other.attempts >= me.until; });
  me.waits_for = -1;
}

void OneThreadOfControl::done(int thread) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_[thread].finished = true;
  cv_.notify_all();
}

}  // namespace torture
