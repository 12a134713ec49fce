/*
 * one_thread.h: what the threads of a TUX TM process know of each other's branches.
 *
 * NOTES
 * Under TUX a process is one thread of control: all its threads share one connection list
 * per rmid and one published connection per LRM, so the library lets one branch a rmid be
 * associated at a time. A start while another thread's branch is associated ends that
 * branch with TMFAIL and answers XAER_PROTO; the thread that owned it then hears XAER_PROTO
 * (or XAER_NOTA, or a rollback code) from its end. This record tells those answers from
 * wrong ones, from the calls' own times:
 *
 *   wide    a thread is between the call of a start and the return of its end: the
 *           library may hold its branch associated;
 *   narrow  its start returned XA_OK and its end is not yet called: the library must.
 *
 * A start that answers XA_OK while another thread's branch is narrow (and not ended by a
 * refusal) has two branches associated on one rmid: a fault, written to the journal as a
 * "P" line. A start that answers XAER_PROTO is expected when another thread was wide during
 * the call; its branch is marked ended, and its end's refusal is expected in turn. A thread
 * that was refused waits for the owner of the ended branch to finish the attempt it was in
 * before it starts again, so that no work of that attempt lands in the next branch
 * published under the same name.
 *
 * Starts and the application's commands take turns: a start that settles another thread's
 * branch talks on that branch's connection, which the application of a single thread of
 * control never uses at the same moment. Every other verb runs alongside.
 */
#ifndef ZORXA_TESTS_TORTURE_ONE_THREAD_H
#define ZORXA_TESTS_TORTURE_ONE_THREAD_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace torture {

class OneThreadOfControl {
 public:
  explicit OneThreadOfControl(int journal) : journal_(journal) {}

  // Before each XA call and command of thread.
  void before(int thread, const std::string &verb, int rmid);
  // After it, before it is journaled: "expected" for a refusal the other threads explain.
  // Every before() is followed by its after() on the same thread.
  std::string after(int thread, const std::string &verb, int rmid, const std::string &gtrid,
                    int rc);
  // An attempt of thread is over; after a refusal, waits (bounded) for the owner of the
  // branch it ended to finish the attempt it was in.
  void attempt_done(int thread);
  // The thread ran its last attempt.
  void done(int thread);

 private:
  struct Branch {
    std::string gtrid;
    bool narrow = false;  // associated for sure
    bool ended = false;   // ended with TMFAIL by another thread's refused start
  };
  struct Rmid {
    std::map<int, Branch> wide;  // by thread
    long entries = 0;            // starts called on it, ever
  };
  struct Thread {
    long attempts = 0;  // attempts finished
    bool finished = false;
    int waits_for = -1;  // the thread whose branch its refusal ended
    long until = 0;      // that thread's attempts count to wait for
  };

  // The part of after() that reads and changes the record, under mu_.
  std::string judge(int thread, const std::string &verb, int rmid, const std::string &gtrid,
                    int rc);

  std::mutex turn_;  // held over a start or a command: taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  int journal_;
  std::map<int, Rmid> rmids_;
  std::map<int, Thread> threads_;
  struct Call {
    long entries = 0;     // its rmid's entries when the start began
    bool others = false;  // another thread was wide then
  };
  std::map<int, Call> starts_;  // by thread: its start under way
};

}  // namespace torture

#endif
