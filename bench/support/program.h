// A running tavelo program for end-to-end benchmarks: the binary of this
// build started as a child with its own HOME (the notes in HOME/doc) and
// namespace directory, against a test Acme served from this process. The
// benchmark acts as the user through the test Acme and reaches the
// program's note service over 9P, as scripts do.
#ifndef TAVELO_BENCH_SUPPORT_PROGRAM_H_
#define TAVELO_BENCH_SUPPORT_PROGRAM_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "9p/conn.h"
#include "base/error.h"
#include "support/acme/fake_acme.h"

namespace tavelo::bench {

// A HOME holding a generated notes tree in doc/, removed on destruction.
class Home {
 public:
  Home() = default;
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  // A fresh HOME with n generated notes (seed 42).
  static Result<std::unique_ptr<Home>> Generate(int n);

  const std::string& dir() const { return dir_; }
  std::string Notes() const { return dir_ + "/doc"; }

 private:
  std::string dir_;
};

class Program {
 public:
  Program() = default;
  ~Program();  // Kills the program if it still runs.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the test Acme and the program on home's notes, without
  // waiting for anything.
  static Result<std::unique_ptr<Program>> Start(const std::string& home);

  // Waits until the listing window shows lines listing lines and the
  // program waits for its next event.
  Result<> WaitForListing(size_t lines, std::chrono::seconds timeout);

  // Executes word in the listing window's tag and waits until the program
  // has handled it and waits for the next event.
  Result<> ExecuteAndWait(std::string_view word, std::chrono::seconds timeout);

  // The root of a 9P connection to the program's note service, dialled on
  // first use and kept.
  Result<p9::Fid*> Service();

  // The whole of a service file, in reads of the message size.
  Result<std::string> ReadService(std::string_view path);
  // Writes data to a service file (truncating it) and waits for the reply.
  Result<> WriteService(std::string_view path, std::string_view data);

  testing::FakeAcme& acme() { return *acme_; }
  int window() const { return win_; }
  pid_t pid() const { return pid_; }
  const std::string& ns() const { return ns_; }

  // The program's peak resident set so far (VmHWM), in KiB. (The
  // getrusage of a reaped child is no substitute: a child started by
  // posix_spawn also counts the pages its parent held before the exec.)
  Result<long> PeakKiB() const;
  // The program's resident set now (VmRSS), in KiB.
  Result<long> RssKiB() const;
  // Kills the program and reaps it.
  void Kill();

 private:
  std::string ns_;
  std::unique_ptr<testing::FakeAcme> acme_;
  pid_t pid_ = -1;
  int win_ = -1;
  std::shared_ptr<p9::Conn> conn_;
  std::unique_ptr<p9::Fid> root_;
};

// The number of lines of text.
size_t CountLines(std::string_view text);

// Seconds on the monotonic clock.
double Now();

}  // namespace tavelo::bench

#endif  // TAVELO_BENCH_SUPPORT_PROGRAM_H_
