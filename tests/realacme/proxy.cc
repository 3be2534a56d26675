/*
 * Relays 9P messages between client sockets and an upstream Acme socket, with two threads per
 * connection that share one Link. Accept makes the links; Down records the fids, paths and tags of
 * requests, and Up uses those records to interpret the replies, which name their request only by
 * tag. Inject, HoldWrite and Release step into that stream from the test's side. The records are
 * guarded by mu_, and cv_ wakes Inject when they change. Start comes first, and Stop joins the
 * threads before it closes their sockets.
 */
#include "realacme/proxy.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "9p/fcall.h"

namespace tavelo::realacme {

namespace {

constexpr uint32_t kMaxMessage = 1 << 20;

int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(),
              std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The window of an event file path such as "5/event"; 0 for other paths.
int EventWindow(const std::string& path) {
  size_t slash = path.find('/');
  if (slash == std::string::npos || path.substr(slash) != "/event") return 0;
  int id = 0;
  auto [p, ec] = std::from_chars(path.data(), path.data() + slash, id);
  // The digits must reach exactly to the slash: "5/event" gives 5, "5x/event" and "new/event" give
  // 0.
  return ec == std::errc() && p == path.data() + slash ? id : 0;
}

// The window and file of a path such as "5/body"; 0 and "" for others.
std::pair<int, std::string> WindowFile(const std::string& path) {
  size_t slash = path.find('/');
  if (slash == std::string::npos) return {0, ""};
  int id = 0;
  auto [p, ec] = std::from_chars(path.data(), path.data() + slash, id);
  if (ec != std::errc() || p != path.data() + slash) return {0, ""};
  return {id, path.substr(slash + 1)};
}

}  // namespace

// Fids and tags are numbered per connection, so two clients may use the same ones; hence separate
// records for each link.
struct EventProxy::Link {
  int down = -1, up = -1;
  // Several threads write to each socket, and these locks keep messages whole. Inject takes them
  // while it holds mu_, so code holding one must not wait for mu_.
  std::mutex write_down, write_up;
  // Under EventProxy::mu_:
  std::map<uint32_t, std::string> fids;  // fid: path
  struct Walk {
    uint32_t newfid;
    std::string path;
    size_t names;
  };
  std::map<uint16_t, Walk> walks;         // walks under way
  std::map<uint16_t, uint32_t> reads;     // event reads waiting
  std::map<uint16_t, uint32_t> taken;     // reads answered here: tag, fid
  std::map<uint32_t, std::string> carry;  // Acme's late answers, per fid
  std::set<uint16_t> outstanding;  // the client's tags Acme has still to answer
  bool flushing = false;
  uint16_t flush_tag = 0;  // of the relay's own Tflush, one no request uses
  std::thread down_thread, up_thread;

  void SendDown(const p9::Fcall& f) {
    std::lock_guard lock(write_down);
    (void)p9::WriteFcall(down, f);
  }
  void SendUp(const p9::Fcall& f) {
    std::lock_guard lock(write_up);
    (void)p9::WriteFcall(up, f);
  }
};

Result<> EventProxy::Start(const std::string& listen_path,
                           const std::string& upstream_path) {
  path_ = listen_path;
  upstream_ = upstream_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero.
  if (path_.size() >= sizeof addr.sun_path) return Fail("path too long");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Fail(Error::Sys(errno, "socket"));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listen_fd_, 16) < 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return Fail(Error::Sys(err, "listen " + path_));
  }
  // Started last, so that a listen_fd_ of 0 or more means there is a thread for Stop to join.
  accept_ = std::thread([this] { Accept(); });
  return {};
}

void EventProxy::Stop() {
  if (listen_fd_ < 0) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accept thread has ended, no link can be added behind the swap below.
  accept_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(path_.c_str());
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it: Down and Up need mu_ to finish the message
    // they are on.
    links.swap(links_);
  }
  for (auto& l : links) {
    ::shutdown(l->down, SHUT_RDWR);
    ::shutdown(l->up, SHUT_RDWR);
    l->down_thread.join();
    l->up_thread.join();
    ::close(l->down);
    ::close(l->up);
  }
}

void EventProxy::Accept() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int up = DialUnix(upstream_);
    if (up < 0) {
      ::close(fd);
      // With Acme unreachable only this client is turned away; the relay goes on accepting.
      continue;
    }
    auto l = std::make_shared<Link>();
    l->down = fd;
    l->up = up;
    std::lock_guard lock(mu_);
    links_.push_back(l);
    l->down_thread = std::thread([this, l] { Down(l); });
    l->up_thread = std::thread([this, l] { Up(l); });
  }
}

void EventProxy::Down(std::shared_ptr<Link> l) {
  p9::FcallReader in(l->down, kMaxMessage);
  for (;;) {
    auto t = in.Next();
    // When one side ends, its thread shuts down the other socket, which ends the opposite thread
    // too.
    if (!t) break;
    {
      std::lock_guard lock(mu_);
      if (t->type == p9::Tattach) {
        l->fids[t->fid] = "";
      } else if (t->type == p9::Twalk) {
        std::string path = l->fids.count(t->fid) ? l->fids[t->fid] : "";
        // From the root, whose path is "", the names "5" and "event" give "5/event". A walk of no
        // names copies the path to the new fid.
        for (auto& n : t->wname) path += (path.empty() ? "" : "/") + n;
        l->walks[t->tag] = {t->newfid, path, t->wname.size()};
      } else if (t->type == p9::Tclunk || t->type == p9::Tremove) {
        // In 9P both requests end the fid, even when the server answers with an error.
        l->fids.erase(t->fid);
        l->carry.erase(t->fid);
      } else if (t->type == p9::Tread) {
        auto it = l->fids.find(t->fid);
        int win = it == l->fids.end() ? 0 : EventWindow(it->second);
        auto c = l->carry.find(t->fid);
        if (win > 0 && c != l->carry.end() && !c->second.empty()) {
          // What Acme sent to a read answered here comes first.
          p9::Fcall r;
          r.type = p9::Rread;
          r.tag = t->tag;
          // At most count bytes: 30 carried bytes and a count of 20 give 20 now and leave 10 for
          // the next read.
          r.data = c->second.substr(0, t->count);
          c->second.erase(0, r.data.size());
          l->SendDown(r);
          // This read never reaches Acme, so its tag does not become outstanding.
          continue;
        }
        if (win > 0) l->reads[t->tag] = t->fid;
      }
      l->outstanding.insert(t->tag);
      cv_.notify_all();
      if (t->type == p9::Twrite) {
        auto it = l->fids.find(t->fid);
        auto [win, file] = WindowFile(it == l->fids.end() ? "" : it->second);
        if (win > 0 && (file == "data" || file == "body")) {
          written_[win] += t->data.size();
        }
        // Only matching writes count down: with nth 5, four pass and the fifth is held. The hold
        // is then cleared, so later writes pass.
        if (hold_ && hold_->win == win && hold_->file == file &&
            --hold_->left == 0) {
          hold_.reset();
          held_ = std::move(*t);
          held_link_ = l;
          cv_.notify_all();
          continue;
        }
      }
    }
    // Sent without mu_, so that a slow write to Acme does not stop the replies.
    l->SendUp(*t);
  }
  ::shutdown(l->up, SHUT_RDWR);
}

void EventProxy::Up(std::shared_ptr<Link> l) {
  p9::FcallReader in(l->up, kMaxMessage);
  for (;;) {
    auto r = in.Next();
    if (!r) break;
    {
      std::lock_guard lock(mu_);
      // The client never sent this flush, so its answer ends here.
      if (l->flushing && r->tag == l->flush_tag && r->type == p9::Rflush) {
        l->flushing = false;
        cv_.notify_all();
        continue;
      }
      l->outstanding.erase(r->tag);
      if (auto it = l->taken.find(r->tag); it != l->taken.end()) {
        // The client already has its answer under this tag. Event data is saved for its next read;
        // an error reply is dropped.
        if (r->type == p9::Rread) l->carry[it->second] += r->data;
        l->taken.erase(it);
        continue;
      }
      // Done under mu_ before the reply goes down, so Inject can no longer answer the same read.
      l->reads.erase(r->tag);
      if (auto it = l->walks.find(r->tag); it != l->walks.end()) {
        // Only a walk that reached its end makes the new fid.
        if (r->type == p9::Rwalk && r->wqid.size() == it->second.names) {
          l->fids[it->second.newfid] = it->second.path;
        }
        l->walks.erase(it);
      }
      cv_.notify_all();
    }
    l->SendDown(*r);
  }
  ::shutdown(l->down, SHUT_RDWR);
}

void EventProxy::HoldWrite(int win, const std::string& file, int nth) {
  std::lock_guard lock(mu_);
  hold_ = Hold{win, file, nth};
}

bool EventProxy::Holding() {
  std::lock_guard lock(mu_);
  return held_.has_value();
}

void EventProxy::Release() {
  std::shared_ptr<Link> l;
  std::optional<p9::Fcall> t;
  {
    std::lock_guard lock(mu_);
    l = std::move(held_link_);
    t = std::move(held_);
    // Moving from an optional leaves it engaged; without the reset Holding would stay true.
    held_.reset();
  }
  if (l && t) l->SendUp(*t);
}

size_t EventProxy::Written(int win) {
  std::lock_guard lock(mu_);
  // A running total, counted as requests arrive, held ones included; callers compare two readings.
  return written_[win];
}

bool EventProxy::Reading(int win) {
  std::lock_guard lock(mu_);
  for (auto& l : links_) {
    for (auto& [tag, fid] : l->reads) {
      if (EventWindow(l->fids[fid]) == win) return true;
    }
  }
  return false;
}

Result<> EventProxy::Inject(int win, const std::string& text,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    for (auto& l : links_) {
      // A link has room for one flush_tag, so it takes one injection at a time.
      if (l->flushing) continue;
      for (auto& [tag, fid] : l->reads) {
        if (EventWindow(l->fids[fid]) != win) continue;
        // Copies, because tag and fid refer into the map entry that the erase destroys.
        uint16_t t = tag;
        uint32_t f = fid;
        l->reads.erase(t);
        l->taken[t] = f;
        l->flushing = true;
        p9::Fcall r;
        r.type = p9::Rread;
        r.tag = t;
        r.data = text;
        // mu_ stays held until the flush is sent. Down needs it for the client's next request, so
        // the flush reaches Acme before any reuse of this tag.
        l->SendDown(r);
        // 0xFFFF is 9P's NOTAG, so the search starts just below it and goes down: if 0xFFFE is
        // outstanding, 0xFFFD is tried.
        uint16_t ft = 0xFFFE;
        while (l->outstanding.contains(ft)) --ft;
        l->flush_tag = ft;
        p9::Fcall flush;
        flush.type = p9::Tflush;
        flush.tag = ft;
        flush.oldtag = t;
        l->SendUp(flush);
        // Until Acme has dropped the read, so that its late answer, if
        // any, is kept for the next read.
        cv_.wait_until(lock, deadline, [&] { return !l->flushing; });
        // The client has the text by now, so the result does not depend on whether the flush was
        // answered before the deadline.
        return {};
      }
    }
    // Waiting releases mu_, so Down can record a new read and wake this loop to search again.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return Fail("no client reads the events of window {}", win);
    }
  }
}

}  // namespace tavelo::realacme
