// A 9P2000 client connection (Conn) and its file handles (Fid).
//
// One Conn may be used by several threads at once: every request gets a
// tag and waits for the reply with that tag, so a thread blocked in a long
// read (an editor's event file) does not hold up the others. There is no
// reader thread. The thread that waits while nobody reads takes the read
// side, reads replies, hands each to the thread that waits for its tag and
// keeps reading until its own reply came; then it passes the read side to
// another waiting thread. A lone request thus costs one write and one read.
//
// Typical use:
//   auto conn = Conn::Dial(path);            // Result<std::shared_ptr<Conn>>
//   (*conn)->Version(131072);
//   auto root = (*conn)->Attach("user", "");
//   auto f = root->Walk("n/x/title");       // a new fid
//   ClunkGuard guard(*f);                   // clunks on every way out
//   f->Open(OREAD); f->Read(8192) ...
#ifndef TAVELO_9P_CONN_H_
#define TAVELO_9P_CONN_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "9p/fcall.h"
#include "base/error.h"

namespace tavelo::p9 {

class Fid;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The msize that the program's clients offer.
  static constexpr uint32_t kDefaultMsize = 131072;

  // Connects to the Unix-domain stream socket at path. Fails with
  // "dial unix <path>: connect: <reason>" (or socket: ...).
  static Result<std::shared_ptr<Conn>> Dial(std::string_view path);

  // Takes over an already connected stream (for example one end of a
  // socketpair); the Conn closes it.
  static std::shared_ptr<Conn> Adopt(int fd);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Tversion: offers msize and version. A reply with a larger msize fails
  // "invalid msize %d in Rversion", another version "invalid version %s in
  // Rversion"; a smaller msize is taken. Call before any other request.
  Result<> Version(uint32_t msize = kDefaultMsize,
                   std::string_view version = "9P2000");

  // Tattach without authentication; the new fid is the root.
  Result<Fid> Attach(std::string_view uname, std::string_view aname);

  // The agreed message size (the offer until Version has run).
  uint32_t msize() const;

  // Largest data count of one Tread or Twrite: msize minus 24.
  uint32_t IoUnit() const;

  // Sends t with a fresh tag and waits for its reply. An Rerror becomes an
  // error carrying its text; a reply of another type than t's is an error.
  // A broken stream fails this and every later request.
  Result<Fcall> Rpc(Fcall t);

  // Shuts the stream down: waiting requests fail, later ones fail at once.
  // The descriptor itself is closed when the last reference goes.
  void Close();

  // Fid numbers of this connection: a clunked number is handed out again.
  uint32_t AllocFid();
  void FreeFid(uint32_t fid);

 private:
  explicit Conn(int fd);

  struct Waiter {
    std::condition_variable cv;
    std::optional<Fcall> reply;
  };

  // Under mu_: fails the stream for everyone.
  void FailLocked(Error err);
  // Under mu_: wakes a thread still waiting, to take over the read side.
  void HandOffLocked();

  const int fd_;

  mutable std::mutex mu_;
  uint32_t msize_ = kDefaultMsize;
  std::unordered_map<uint16_t, Waiter*> pending_;
  uint16_t next_tag_ = 0;
  bool reading_ = false;         // a thread holds the read side
  std::optional<Error> broken_;  // why the stream is unusable
  FcallReader reader_;           // used only by the thread that reads

  std::mutex write_mu_;  // one message on the stream at a time

  std::mutex fid_mu_;
  std::vector<uint32_t> free_fids_;
  uint32_t next_fid_ = 0;
};

// One fid of a connection: a file attached or walked to, possibly open.
// A Fid is moved, never copied; it keeps its connection alive. Destroying
// a Fid does not clunk it; call Clunk (or hold a ClunkGuard). A Fid is used
// by one thread at a time; different Fids of one Conn may be used from
// different threads at once.
class Fid {
 public:
  Fid() = default;
  Fid(Fid&& other) noexcept = default;
  Fid& operator=(Fid&& other) noexcept = default;
  Fid(const Fid&) = delete;
  Fid& operator=(const Fid&) = delete;
  ~Fid() = default;

  // Whether this handle holds a fid that has not been clunked.
  bool valid() const { return conn_ != nullptr; }
  uint32_t number() const { return fid_; }
  const Qid& qid() const { return qid_; }
  Conn* conn() const { return conn_.get(); }

  // Walks to path relative to this fid into a new fid: path is split at
  // "/", empty and "." elements are dropped, and at most 16 names go in one
  // Twalk. A walk that does not reach the end fails with "file '<path>'
  // not found"; an Rerror fails with its text. No names clones the fid.
  Result<Fid> Walk(std::string_view path);

  // Walk, then Open; the walked fid is clunked when the open fails.
  Result<Fid> WalkOpen(std::string_view path, uint8_t mode);

  // Topen with mode (OREAD, OWRITE, ORDWR, with OTRUNC...). Resets the
  // offset to 0.
  Result<> Open(uint8_t mode);

  // One Tread of up to count bytes (at most msize minus 24) at the offset,
  // which advances by the bytes received. Empty data is the end of file.
  Result<std::string> Read(uint32_t count);
  // One Tread at offset, leaving the fid's offset alone.
  Result<std::string> ReadAt(uint64_t offset, uint32_t count);

  // Writes all of data at the offset in pieces of at most msize minus 24
  // bytes, advancing the offset by each piece; empty data sends one empty
  // Twrite. The counts in the replies are not compared with the pieces.
  Result<> Write(std::string_view data);

  // Tstat of this fid.
  Result<Dir> Stat();

  // Tclunk. The handle is released whatever the reply (a fid is gone after
  // a clunk even when the server reports an error).
  Result<> Clunk();

  uint64_t offset() const { return offset_; }
  void set_offset(uint64_t offset) { offset_ = offset; }

 private:
  friend class Conn;
  Fid(std::shared_ptr<Conn> conn, uint32_t fid, Qid qid)
      : conn_(std::move(conn)), fid_(fid), qid_(qid) {}

  std::shared_ptr<Conn> conn_;
  uint32_t fid_ = NOFID;
  Qid qid_;
  uint64_t offset_ = 0;
};

// Clunks a fid when the scope ends, unless it was clunked already (or moved
// away). The clunk's error is dropped.
class ClunkGuard {
 public:
  explicit ClunkGuard(Fid& fid) : fid_(fid) {}
  ~ClunkGuard() {
    if (fid_.valid()) (void)fid_.Clunk();
  }
  ClunkGuard(const ClunkGuard&) = delete;
  ClunkGuard& operator=(const ClunkGuard&) = delete;

 private:
  Fid& fid_;
};

}  // namespace tavelo::p9

#endif  // TAVELO_9P_CONN_H_
