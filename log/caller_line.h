/*
 * caller_line.h: the line of the code that calls, for the log lines a helper writes on its
 * caller's behalf.
 */
#ifndef ZORXA_LOG_CALLER_LINE_H
#define ZORXA_LOG_CALLER_LINE_H

// Taken as a defaulted argument, `XaCallerLine where = XaCallerLine::current()`: a default
// argument of __builtin_LINE() is evaluated where the call is written, with GCC and clang
// alike. std::source_location would do the same, but needs a newer clang than some build
// machines have.
class XaCallerLine {
 public:
  static constexpr XaCallerLine current(int line = __builtin_LINE()) { return XaCallerLine(line); }
  constexpr int line() const { return line_; }

 private:
  explicit constexpr XaCallerLine(int line) : line_(line) {}
  int line_;
};

#endif
