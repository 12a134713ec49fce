/*
 * bound.h: what the machine allows a branch, measured on the spot: a loopback TCP round trip
 * of the size of the library's requests and replies, and an fdatasync of the size of the
 * server's writes in the folder of its database.
 */
#ifndef ZORXA_TOOLS_XATM_BOUND_H
#define ZORXA_TOOLS_XATM_BOUND_H

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace xatm {

// The sizes of one DTM request of the library and its reply on qvsd's wire, for a branch
// name of name_length bytes.
size_t dtm_request_bytes(size_t name_length);
size_t dtm_reply_bytes();

// A loopback TCP connection whose far end answers each request of `request` bytes with a
// reply of `reply` bytes, as a server thread would; both ends with Nagle off (as the client
// library and qvsd have it). Kept open so that exchanges can be taken one at a time, spread
// over a run.
class LoopbackProbe {
 public:
  LoopbackProbe() = default;
  ~LoopbackProbe();
  LoopbackProbe(const LoopbackProbe &) = delete;
  LoopbackProbe &operator=(const LoopbackProbe &) = delete;

  // Once per probe. False with the reason in *error.
  bool open(size_t request, size_t reply, std::string *error);
  // One timed exchange, added to *us in microseconds. False once the connection failed.
  bool exchange(std::vector<double> *us, std::string *error);

 private:
  int listener_ = -1;
  int client_ = -1;
  std::thread server_;  // the far end
  std::vector<char> out_, in_;
};

// A file in dir with room for a few dozen writes of `bytes`, rewritten in turn as the
// server's log is once it has wrapped, so that no sync also extends the file. The file is
// removed at once and goes with the probe.
class SyncProbe {
 public:
  SyncProbe() = default;
  ~SyncProbe();
  SyncProbe(const SyncProbe &) = delete;
  SyncProbe &operator=(const SyncProbe &) = delete;

  // Once per probe. False with the reason in *error.
  bool open(const std::string &dir, size_t bytes, std::string *error);
  // One write of `bytes` and its fdatasync, timed together, added to *us in microseconds.
  bool sync(std::vector<double> *us, std::string *error);

 private:
  int fd_ = -1;
  size_t bytes_ = 0;
  size_t next_ = 0;
  std::string dir_;
  std::vector<char> block_;
};

// Adds to *us the times of `count` exchanges of a fresh LoopbackProbe.
bool loopback_round_trips(size_t request, size_t reply, int count, std::vector<double> *us,
                          std::string *error);

// Adds to *us the times of `count` syncs of a fresh SyncProbe.
bool fdatasyncs(const std::string &dir, size_t bytes, int count, std::vector<double> *us,
                std::string *error);

// The median of samples, -1 when there are none.
double median(std::vector<double> samples);

}  // namespace xatm

#endif
