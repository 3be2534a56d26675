/*
 * Carries 9P requests over a Unix socket and tracks the file handles they create. Fid methods turn
 * calls into messages and pass them to Conn::Rpc, which tags each one, writes it and waits until
 * some thread has read the matching reply. The table of waiting requests, the read-side flag and
 * the stream's failure are shared under mu_, while write_mu_ covers writing and fid_mu_ the fid
 * numbers. Version has to settle the message size first; Attach then yields the root fid from
 * which Walk derives the others.
 */
#include "9p/conn.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavelo::p9 {

namespace {

// The path elements of a walk: split at "/", without empty and "." ones.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    // "/n//./x" splits into "", "n", "", "." and "x", of which only n and x are kept.
    if (!elem.empty() && elem != ".") names.emplace_back(elem);
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

}  // namespace

Result<std::shared_ptr<Conn>> Conn::Dial(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too: the last byte of the zeroed sun_path has to stay free for the
  // terminating NUL.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail("dial unix {}: socket path too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Fail(Error::Sys(errno, fmt::format("dial unix {}: socket", path)));
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // close may overwrite errno, so the reason for the failed connect is saved first.
    int err = errno;
    ::close(fd);
    return Fail(Error::Sys(err, fmt::format("dial unix {}: connect", path)));
  }
  return Adopt(fd);
}

std::shared_ptr<Conn> Conn::Adopt(int fd) {
  return std::shared_ptr<Conn>(new Conn(fd));
}

Conn::Conn(int fd) : fd_(fd), reader_(fd, kDefaultMsize) {}

// Each valid Fid holds a shared reference, so the descriptor stays open at least as long as such
// handles exist.
Conn::~Conn() { ::close(fd_); }

uint32_t Conn::msize() const {
  std::lock_guard lock(mu_);
  return msize_;
}

uint32_t Conn::IoUnit() const { return msize() - IOHDRSZ; }

Result<> Conn::Version(uint32_t msize, std::string_view version) {
  {
    std::lock_guard lock(mu_);
    // The reader's limit is raised before the request goes out, so that a larger offer does not
    // get its own replies refused.
    reader_.set_max_size(std::max(msize, kDefaultMsize));
  }
  Fcall t;
  t.type = Tversion;
  t.msize = msize;
  t.version = std::string(version);
  auto r = Rpc(std::move(t));
  if (!r) return Fail(r.error());
  // An msize that cannot hold a read header would leave no room for data.
  if (r->msize > msize || r->msize <= IOHDRSZ) {
    return Fail("invalid msize {} in Rversion", r->msize);
  }
  if (r->version != version) {
    return Fail("invalid version {} in Rversion", r->version);
  }
  // Only an accepted reply changes msize_. An agreed size of 8192, for example, makes IoUnit 8168.
  std::lock_guard lock(mu_);
  msize_ = r->msize;
  reader_.set_max_size(msize_);
  return {};
}

Result<Fid> Conn::Attach(std::string_view uname, std::string_view aname) {
  uint32_t fid = AllocFid();
  Fcall t;
  t.type = Tattach;
  t.fid = fid;
  t.afid = NOFID;
  t.uname = std::string(uname);
  t.aname = std::string(aname);
  auto r = Rpc(std::move(t));
  if (!r) {
    FreeFid(fid);
    return Fail(r.error());
  }
  return Fid(shared_from_this(), fid, r->qid);
}

// mu_ is released around both the write and the blocking read, so other threads can register
// requests and collect replies meanwhile.
Result<Fcall> Conn::Rpc(Fcall t) {
  Waiter w;
  std::unique_lock lock(mu_);
  if (broken_) return Fail(*broken_);
  if (t.type == Tversion) {
    t.tag = NOTAG;
    if (pending_.contains(NOTAG)) return Fail("Tversion already in flight");
  } else {
    // Tags 0 to 65534 are usable. Below that many entries a free one exists, so the search ends;
    // next_tag_ wraps from 65535 to 0.
    if (pending_.size() >= NOTAG) return Fail("too many outstanding requests");
    while (next_tag_ == NOTAG || pending_.contains(next_tag_)) ++next_tag_;
    t.tag = next_tag_++;
  }
  const uint16_t tag = t.tag;
  // Registered before the write, because another thread may read the reply before this one takes
  // mu_ again.
  pending_[tag] = &w;
  lock.unlock();

  Result<> sent;
  {
    std::lock_guard wlock(write_mu_);
    sent = WriteFcall(fd_, t);
  }

  lock.lock();
  if (!sent) {
    pending_.erase(tag);
    // Part of the message may be on the stream: nothing after it can be
    // trusted.
    FailLocked(sent.error());
    HandOffLocked();
    return Fail(sent.error());
  }
  // The reply is tested before broken_, so an answer that was already delivered still counts when
  // the stream fails afterwards.
  while (!w.reply) {
    if (broken_) {
      pending_.erase(tag);
      return Fail(*broken_);
    }
    if (reading_) {
      w.cv.wait(lock);
      continue;
    }
    // Nobody reads: this thread takes the read side until its reply comes.
    reading_ = true;
    lock.unlock();
    auto r = reader_.Next();
    lock.lock();
    reading_ = false;
    if (!r) {
      FailLocked(r.error());
      continue;
    }
    auto it = pending_.find(r->tag);
    if (it == pending_.end()) continue;  // answers no request of ours
    Waiter* dest = it->second;
    pending_.erase(it);
    dest->reply = std::move(*r);
    // The Waiter lives on the other thread's stack. Notifying under mu_ keeps it alive, since that
    // thread cannot return before it gets the lock.
    if (dest != &w) dest->cv.notify_one();
  }
  HandOffLocked();
  lock.unlock();

  Fcall& reply = *w.reply;
  if (reply.type == Rerror) return Fail(Error(std::move(reply.ename)));
  // Each R-type is its T-type plus one: Twalk is 110 and Rwalk 111.
  if (reply.type != t.type + 1) {
    return Fail("unexpected {} in reply to {}", TypeName(reply.type),
                TypeName(t.type));
  }
  return std::move(reply);
}

// The first reason is kept, so a read error that follows Close does not replace "connection
// closed". Woken threads erase their own entries.
void Conn::FailLocked(Error err) {
  if (!broken_) broken_ = std::move(err);
  for (auto& [tag, waiter] : pending_) waiter->cv.notify_one();
}

// A chosen thread that is still writing misses the notification, but finds reading_ false when it
// reaches its loop and reads then.
void Conn::HandOffLocked() {
  if (!reading_ && !pending_.empty()) {
    pending_.begin()->second->cv.notify_one();
  }
}

// Shutting down instead of closing wakes a blocked read while the descriptor number stays reserved
// for this Conn.
void Conn::Close() {
  std::lock_guard lock(mu_);
  FailLocked(Error("connection closed"));
  ::shutdown(fd_, SHUT_RDWR);
}

uint32_t Conn::AllocFid() {
  std::lock_guard lock(fid_mu_);
  if (!free_fids_.empty()) {
    uint32_t fid = free_fids_.back();
    free_fids_.pop_back();
    return fid;
  }
  return next_fid_++;
}

void Conn::FreeFid(uint32_t fid) {
  std::lock_guard lock(fid_mu_);
  free_fids_.push_back(fid);
}

Result<Fid> Fid::Walk(std::string_view path) {
  if (!valid()) return Fail("walk of a clunked fid");
  std::vector<std::string> names = SplitPath(path);
  Conn& c = *conn_;
  const uint32_t nf = c.AllocFid();
  bool created = false;
  Qid q = qid_;
  // Before the first successful Twalk the server does not know nf, so there is only the number to
  // give back; after it, nf needs a Tclunk as well.
  auto undo = [&]() {
    if (created) {
      Fcall t;
      t.type = Tclunk;
      t.fid = nf;
      (void)c.Rpc(std::move(t));
    }
    c.FreeFid(nf);
  };
  size_t i = 0;
  // Runs once even without names, which clones the fid. With 20 names, 16 go from fid_ to nf, then
  // 4 from nf to itself.
  do {
    size_t n = std::min(MAXWELEM, names.size() - i);
    Fcall t;
    t.type = Twalk;
    t.fid = created ? nf : fid_;
    t.newfid = nf;
    t.wname.assign(names.begin() + i, names.begin() + i + n);
    auto r = c.Rpc(std::move(t));
    if (!r) {
      undo();
      return Fail(r.error());
    }
    if (r->wqid.size() < n) {
      undo();
      return Fail("file '{}' not found", path);
    }
    created = true;
    if (n > 0) q = r->wqid[n - 1];
    i += n;
  } while (i < names.size());
  return Fid(conn_, nf, q);
}

Result<Fid> Fid::WalkOpen(std::string_view path, uint8_t mode) {
  auto f = Walk(path);
  if (!f) return f;
  if (auto r = f->Open(mode); !r) {
    (void)f->Clunk();
    return Fail(r.error());
  }
  return f;
}

Result<> Fid::Open(uint8_t mode) {
  if (!valid()) return Fail("open of a clunked fid");
  Fcall t;
  t.type = Topen;
  t.fid = fid_;
  t.mode = mode;
  auto r = conn_->Rpc(std::move(t));
  if (!r) return Fail(r.error());
  qid_ = r->qid;
  offset_ = 0;
  return {};
}

Result<std::string> Fid::Read(uint32_t count) {
  auto r = ReadAt(offset_, count);
  if (r) offset_ += r->size();
  return r;
}

Result<std::string> Fid::ReadAt(uint64_t offset, uint32_t count) {
  if (!valid()) return Fail("read of a clunked fid");
  Fcall t;
  t.type = Tread;
  t.fid = fid_;
  t.offset = offset;
  t.count = std::min(count, conn_->IoUnit());
  auto r = conn_->Rpc(std::move(t));
  if (!r) return Fail(r.error());
  return std::move(r->data);
}

Result<> Fid::Write(std::string_view data) {
  if (!valid()) return Fail("write of a clunked fid");
  const size_t unit = conn_->IoUnit();
  // At an msize of 131072, 300000 bytes go out as 131048, 131048 and 37904. After an error,
  // offset_ stands behind the last acknowledged piece.
  do {
    std::string_view piece = data.substr(0, unit);
    Fcall t;
    t.type = Twrite;
    t.fid = fid_;
    t.offset = offset_;
    t.data = std::string(piece);
    auto r = conn_->Rpc(std::move(t));
    if (!r) return Fail(r.error());
    offset_ += piece.size();
    data.remove_prefix(piece.size());
  } while (!data.empty());
  return {};
}

Result<Dir> Fid::Stat() {
  if (!valid()) return Fail("stat of a clunked fid");
  Fcall t;
  t.type = Tstat;
  t.fid = fid_;
  auto r = conn_->Rpc(std::move(t));
  if (!r) return Fail(r.error());
  return DecodeDir(r->stat);
}

Result<> Fid::Clunk() {
  if (!valid()) return Fail("fid already clunked");
  // Moving conn_ out makes the handle invalid at once, while c keeps the connection alive for the
  // request.
  std::shared_ptr<Conn> c = std::move(conn_);
  conn_ = nullptr;
  Fcall t;
  t.type = Tclunk;
  t.fid = fid_;
  auto r = c->Rpc(std::move(t));
  // The number is released only after the exchange, so no other thread can reuse it while the
  // Tclunk is in flight.
  c->FreeFid(fid_);
  fid_ = NOFID;
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace tavelo::p9
