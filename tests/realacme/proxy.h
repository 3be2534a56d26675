// EventProxy: a 9P2000 relay posted in front of a real Acme, through which
// a test plays the user. Every message passes through unchanged, except
// that a test may answer a client's waiting read of a window's event file
// with event text of its own, exactly as Acme sends it for a mouse action;
// the relay then flushes the read it held at Acme, and whatever Acme had
// already answered to it is handed to the client's next read. So the
// client sees a real Acme in all but the origin of those events, and what
// it writes back goes to Acme.
#ifndef TAVELO_TESTS_REALACME_PROXY_H_
#define TAVELO_TESTS_REALACME_PROXY_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "9p/fcall.h"
#include "base/error.h"

namespace tavelo::realacme {

class EventProxy {
 public:
  EventProxy() = default;
  ~EventProxy() { Stop(); }
  EventProxy(const EventProxy&) = delete;
  EventProxy& operator=(const EventProxy&) = delete;

  // Posts the relay at listen_path; each connection is relayed to a new
  // connection to upstream_path.
  Result<> Start(const std::string& listen_path,
                 const std::string& upstream_path);
  void Stop();

  // Waits until a client waits in a read of window win's event file, and
  // answers that read with text. Fails when nobody reads in time.
  Result<> Inject(int win, const std::string& text,
                  std::chrono::milliseconds timeout);
  // Whether a client waits in a read of window win's event file now.
  bool Reading(int win);

  // Holds the clients' nth next write to window win's file ("body",
  // "addr", ...) before it reaches Acme, until Release; other requests
  // pass meanwhile. So a test can act between two requests of a client.
  void HoldWrite(int win, const std::string& file, int nth);
  // Whether a write is held now.
  bool Holding();
  // Sends the held write on to Acme.
  void Release();
  // The bytes the clients wrote to window win's data and body files.
  size_t Written(int win);

 private:
  struct Link;
  void Accept();
  void Down(std::shared_ptr<Link> link);  // client to Acme
  void Up(std::shared_ptr<Link> link);    // Acme to client

  struct Hold {
    int win = 0;
    std::string file;
    int left = 0;
  };
  std::optional<Hold> hold_;         // under mu_
  std::shared_ptr<Link> held_link_;  // under mu_
  std::optional<p9::Fcall> held_;    // under mu_
  std::map<int, size_t> written_;    // under mu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Link>> links_;
  std::string path_, upstream_;
  int listen_fd_ = -1;
  std::thread accept_;
};

}  // namespace tavelo::realacme

#endif  // TAVELO_TESTS_REALACME_PROXY_H_
