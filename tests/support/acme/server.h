// The 9P2000 side of the Acme-compatible test server: the listening socket,
// one reader and one writer thread per connection, and the handling of
// every request against the shared State. Reads of event and log wait as
// pending requests that State::Changed answers, so they never hold up the
// other requests of their connection; Tflush drops a waiting read.
#ifndef TAVELO_TESTS_SUPPORT_ACME_SERVER_H_
#define TAVELO_TESTS_SUPPORT_ACME_SERVER_H_

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "support/acme/state.h"

namespace tavelo::testing::acmeimpl {

class Server {
 public:
  explicit Server(State* state) : state_(state) {
    state_->on_end = [this] { EndLocked(); };
  }
  ~Server();

  // Posts the socket at path (mode 0600) and starts accepting.
  Result<> Listen(const std::string& path);
  // Closes the socket, ends every connection and waits for the threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> c);
  // What Acme's death does (State::Die calls it, with State::mu held): the
  // whole server ends, its windows lost and every connection closed.
  void EndLocked();

  State* state_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread accept_thread_;
};

// Handles one request with state->mu held: queues its reply on c, or
// leaves it pending.
void Dispatch(State* state, Connection& c, const p9::Fcall& t);

}  // namespace tavelo::testing::acmeimpl

#endif  // TAVELO_TESTS_SUPPORT_ACME_SERVER_H_
