/*
 * latency.h: a fixed histogram of call times, about 3% wide a bucket, that several
 * processes can fill in shared memory and one can add up: no allocation, no pointers.
 */
#ifndef ZORXA_TOOLS_XATM_LATENCY_H
#define ZORXA_TOOLS_XATM_LATENCY_H

#include <cstdint>

namespace xatm {

class Latency {
 public:
  static constexpr int kBuckets = 640;

  void add(uint64_t ns) {
    ++counts_[bucket(ns)];
    ++total_;
  }
  void merge(const Latency &other) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  uint64_t count() const { return total_; }
  // The q quantile (0 to 1) in nanoseconds, the middle of its bucket; 0 when empty.
  double quantile(double q) const {
    if (total_ == 0) return 0;
    const double want = q * static_cast<double>(total_ - 1);
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (static_cast<double>(seen) > want) return middle(i);
    }
    return middle(kBuckets - 1);
  }

 private:
  // Below 16 ns one bucket a nanosecond; above, 16 buckets between two powers of two.
  static int bucket(uint64_t ns) {
    if (ns < 16) return static_cast<int>(ns);
    const int top = 63 - __builtin_clzll(ns);
    const int shift = top - 4;
    const int b = (shift + 1) * 16 + static_cast<int>((ns >> shift) - 16);
    return b < kBuckets ? b : kBuckets - 1;
  }
  static double middle(int b) {
    if (b < 16) return b;
    const int shift = b / 16 - 1;
    const double low = static_cast<double>(static_cast<uint64_t>(b % 16 + 16) << shift);
    return low + static_cast<double>(uint64_t{1} << shift) / 2;
  }

  uint64_t counts_[kBuckets] = {};
  uint64_t total_ = 0;
};

}  // namespace xatm

#endif
