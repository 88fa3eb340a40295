#pragma once
// Where the platform ends a process that writes to a connection whose peer has gone (SIGPIPE),
// a thread on which OpenSSL writes to sockets itself holds this guard: the write then fails with
// an error instead, and the connection ends alone.
#include <memory>

namespace brivane {

class BrokenPipeGuard {
 public:
  BrokenPipeGuard();  // for the calling thread, until destroyed on it
  ~BrokenPipeGuard();
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace brivane
