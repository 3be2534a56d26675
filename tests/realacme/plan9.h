// Plan9: one real Acme of Plan 9 from User Space for a whole test program,
// on a display of its own (Xvfb), with its own plumber, in private
// namespace directories below one temporary directory, and HOME a fresh
// directory with the notes tree in HOME/doc. Clients (tavelo, the plumber,
// plumb) use the namespace directory ns(), where "acme" is an EventProxy
// in front of the real Acme, so that tests can act as the user; tests
// reach the real Acme directly through Acme().
//
// Everything it starts is stopped, and the temporary directory removed,
// when the program ends, whatever the tests did.
#ifndef TAVELO_TESTS_REALACME_PLAN9_H_
#define TAVELO_TESTS_REALACME_PLAN9_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "9p/conn.h"
#include "base/error.h"
#include "realacme/proxy.h"

namespace tavelo::realacme {

struct WinInfo {
  int id = 0;
  bool dirty = false;
  std::string name;  // the tag up to its first blank
  std::string tag;
};

class Plan9 {
 public:
  // The one instance, started on first use; nullptr when plan9port is not
  // installed (*why says so) or failed to start (*why says why).
  static Plan9* Get(std::string* why);

  const std::string& home() const { return home_; }
  const std::string& doc() const { return doc_; }
  const std::string& ns() const { return ns_; }
  const std::string& acme_ns() const { return acme_ns_; }
  const std::string& root() const { return root_; }
  EventProxy& proxy() { return proxy_; }

  // The environment of a client: PATH with plan9port and the built
  // programs first, HOME, NAMESPACE (ns()), DISPLAY; USER unset.
  std::vector<std::string> Env() const;
  // Starts argv in dir with env; standard output and error go to out.
  Result<pid_t> Spawn(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env,
                      const std::string& dir, const std::string& out);
  // Runs argv to its end with input as its standard input; the exit
  // status.
  int Run(const std::vector<std::string>& argv, std::string* output,
          const std::string& input = "");

  // A fresh connection to the real Acme, attached as its own user.
  Result<p9::Fid> Acme();
  // Starts Acme afresh, after a test made it die or wedged one of its
  // windows (it is ended first when it still runs): every window is gone.
  // The shared connection is dialled again; the relay dials Acme anew for
  // each connection, so clients go on through it.
  Result<> RestartAcme();
  // Acme's files, read whole or written in one write, on the shared
  // connection.
  Result<std::string> Read(const std::string& path);
  Result<> Write(const std::string& path, const std::string& data);
  std::vector<WinInfo> Windows();
  std::optional<WinInfo> Find(const std::string& name);
  // The text of Acme's +Errors window; "" when there is none.
  std::string Errors();

  // Calls pred every 20 ms until it holds or timeout passes.
  static bool WaitFor(
      const std::function<bool()>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(15));

  ~Plan9();

 private:
  Plan9() = default;
  Result<> Start();
  Result<> StartAcme();
  void StopAll();

  std::string root_, home_, doc_, ns_, acme_ns_, display_, plan9_;
  std::vector<pid_t> daemons_;  // Xvfb and the plumber, in that order
  pid_t acme_pid_ = -1;
  EventProxy proxy_;
  std::optional<p9::Fid> acme_;
};

}  // namespace tavelo::realacme

#endif  // TAVELO_TESTS_REALACME_PLAN9_H_
