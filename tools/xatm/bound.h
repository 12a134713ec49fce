/*
 * bound.h: what the machine allows a branch, measured on the spot: a loopback TCP round trip
 * of the size of the library's requests and replies, and an fdatasync of the size of the
 * server's writes in the folder of its database.
 */
#ifndef ZORXA_TOOLS_XATM_BOUND_H
#define ZORXA_TOOLS_XATM_BOUND_H

#include <cstddef>
#include <string>
#include <vector>

namespace xatm {

// The sizes of one DTM request of the library and its reply on qvsd's wire, for a branch
// name of name_length bytes.
size_t dtm_request_bytes(size_t name_length);
size_t dtm_reply_bytes();

// Adds to *us the times, in microseconds, of `count` loopback TCP exchanges of a request of
// request bytes and a reply of reply bytes, both ends with Nagle off (as the client library
// and qvsd have it). False with the reason in *error.
bool loopback_round_trips(size_t request, size_t reply, int count, std::vector<double> *us,
                          std::string *error);

// Adds to *us the times, in microseconds, of `count` fdatasyncs each after a write of `bytes`
// into a preallocated file in dir, rewritten in place as the server's log is once it has
// wrapped. The file is removed. False with the reason in *error.
bool fdatasyncs(const std::string &dir, size_t bytes, int count, std::vector<double> *us,
                std::string *error);

// The median of samples, -1 when there are none.
double median(std::vector<double> samples);

}  // namespace xatm

#endif
