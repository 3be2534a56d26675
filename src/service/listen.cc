// Posting the service: the namespace directory checks, the socket with its
// stale-socket and running-instance rules, the accept loop with the peer
// check, and the message loop of each connection.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "service/server.h"

namespace tavelo::service {
namespace {

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Error::Sys(ENAMETOOLONG, "unix socket " + path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The namespace directory is the user's alone: made 0700 when missing,
// refused when another user owns it or group or others may use it.
Result<> CheckNamespaceDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::Wrap(Error::Sys(errno, "mkdir " + dir),
                            "failed to create namespace directory"));
  }
  struct ::stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Error::Sys(errno, "stat namespace directory " + dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail("namespace directory {} is not a directory", dir);
  }
  if (st.st_uid != ::geteuid()) {
    return Fail("namespace directory {} is owned by uid {}, not by uid {}", dir,
                st.st_uid, ::geteuid());
  }
  if ((st.st_mode & 077) != 0) {
    return Fail(
        "namespace directory {} is open to group or others (mode {:04o}); "
        "it must be 0700",
        dir, st.st_mode & 07777);
  }
  return {};
}

// A listening socket bound to path, mode 0600 before anyone can connect.
Result<int> ListenUnix(const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Fail(Error::Sys(errno, "listen unix " + path + ": socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) !=
      0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Sys(e, "listen unix " + path + ": bind"));
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::Sys(e, "listen unix " + path));
  }
  return fd;
}

// The lock file beside the socket, held with flock as long as the
// instance runs; the kernel lets it go when the process ends, however it
// ends.
Result<int> LockInstance(const std::string& path) {
  int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Fail(Error::Wrap(Error::Sys(errno, "open " + path),
                            "failed to lock the namespace"));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return Fail("Tavelo already running in this namespace");
    }
    return Fail(Error::Wrap(Error::Sys(e, "flock " + path),
                            "failed to lock the namespace"));
  }
  return fd;
}

// Whether something accepts connections on path.
bool Answers(const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr),
                      sizeof(*addr)) == 0;
  ::close(fd);
  return ok;
}

// Every message on the connection must fit in the agreed msize. A read
// asking for more than msize minus 24 bytes is served as a read of that
// many (so a directory read still returns whole records).
void FitRequest(p9::Fcall& req, uint32_t msize) {
  if (req.type != p9::Tread) return;
  uint32_t room = msize > p9::IOHDRSZ ? msize - p9::IOHDRSZ : 0;
  req.count = std::min(req.count, room);
}

// An error text too long for one message (it may quote a whole written
// value) is cut, at a character boundary.
void FitReply(p9::Fcall& reply, uint32_t msize) {
  if (reply.type == p9::Rerror) {
    // size[4] type[1] tag[2] ename[s]
    constexpr size_t kHeader = 4 + 1 + 2 + 2;
    size_t room = msize > kHeader ? msize - kHeader : 0;
    if (reply.ename.size() > room) {
      size_t cut = room;
      while (cut > 0 &&
             (static_cast<unsigned char>(reply.ename[cut]) & 0xC0) == 0x80) {
        --cut;
      }
      reply.ename.resize(cut);
    }
  }
}

}  // namespace

Server::~Server() { Stop(); }

void Server::SetDiagnostics(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(diag_mu_);
  diag_sink_ = std::move(sink);
}

void Server::Diag(std::string_view line) {
  std::lock_guard<std::mutex> lock(diag_mu_);
  if (diag_sink_) {
    diag_sink_(line);
    return;
  }
  // Nowhere is left to report a failure to write a diagnostic.
  (void)file::WriteAll(STDERR_FILENO, line);
}

Result<> Server::Listen(const std::string& ns_dir) {
  if (ns_dir.empty()) return Fail("failed to get namespace");
  if (auto ok = CheckNamespaceDir(ns_dir); !ok) return ok;
  socket_path_ = ns_dir + "/tavelo";
  // An instance that answers is running, whatever else is true. One whose
  // socket was taken away still holds the lock beside it, so a second one
  // never starts while the first lives.
  if (Answers(socket_path_)) {
    return Fail("Tavelo already running in this namespace");
  }
  auto locked = LockInstance(ns_dir + "/" + std::string(kLockName));
  if (!locked) return Fail(locked.error());
  file::Fd lock(*locked);
  std::optional<Error> last;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    auto l = ListenUnix(socket_path_);
    if (l) {
      fd = *l;
      break;
    }
    if (!l.error().Is(EADDRINUSE)) {
      return Wrapf(l.error(), "failed to listen on socket");
    }
    if (Answers(socket_path_)) {
      return Fail("Tavelo already running in this namespace");
    }
    // Nobody behind it: a socket file left by an earlier process goes.
    // Anything else at that path is not ours to remove.
    struct ::stat st;
    if (::lstat(socket_path_.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return Fail(
          "failed to listen on socket: {} exists and is not a socket; "
          "remove it to start Tavelo",
          socket_path_);
    }
    ::unlink(socket_path_.c_str());
    last = l.error();
  }
  if (fd < 0) {
    return Wrapf(*last, "failed to listen on socket after cleanup");
  }
  struct ::stat st;
  if (::stat(socket_path_.c_str(), &st) == 0) {
    sock_dev_ = st.st_dev;
    sock_ino_ = st.st_ino;
  }
  lock_fd_ = std::move(lock);
  {
    std::lock_guard<std::mutex> listening(listen_mu_);
    listen_fd_ = fd;
  }
  accept_thread_ = std::thread(&Server::AcceptLoop, this);
  return {};
}

void Server::CloseListener() {
  std::lock_guard<std::mutex> lock(listen_mu_);
  if (listen_fd_ < 0) return;
  UnlinkSocketLocked();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::UnlinkSocketLocked() {
  struct ::stat st;
  if (::stat(socket_path_.c_str(), &st) == 0 && st.st_dev == sock_dev_ &&
      st.st_ino == sock_ino_) {
    ::unlink(socket_path_.c_str());
  }
}

bool Server::WaitBeforeAccepting(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(conns_->mu);
  return !conns_->cv.wait_for(lock, delay, [&] { return conns_->stopping; });
}

void Server::AcceptLoop() {
  // A lack of descriptors, buffers or memory passes as connections end:
  // the loop waits, longer each time up to a second, and tries again. The
  // listener and the socket stay. One line tells of each burst.
  constexpr std::chrono::milliseconds kFirstDelay{5}, kLongestDelay{1000};
  std::chrono::milliseconds delay = kFirstDelay;
  bool in_burst = false;
  for (;;) {
    int lfd;
    {
      std::lock_guard<std::mutex> lock(listen_mu_);
      lfd = listen_fd_;
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      {
        std::lock_guard<std::mutex> lock(conns_->mu);
        if (conns_->stopping) return;
      }
      if (!in_burst) {
        Diag(fmt::format("tavelo fs: accept error: {}; waiting to accept\n",
                         Error::Sys(e, "accept")));
        in_burst = true;
      }
      if (!WaitBeforeAccepting(delay)) return;
      delay = std::min(delay * 2, kLongestDelay);
      continue;
    }
    if (in_burst) {
      Diag("tavelo fs: accepting again\n");
      in_burst = false;
    }
    delay = kFirstDelay;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      Diag(fmt::format(
          "tavelo fs: refused connection from uid {}: not the service's "
          "user\n",
          static_cast<long>(cred.uid)));
      ::close(fd);
      continue;
    }
    std::shared_ptr<Conns> c = conns_;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->stopping) {
        ::close(fd);
        continue;
      }
      c->fds.insert(fd);
    }
    std::thread([this, c, fd] {
      Serve(fd);
      // From here on only c is touched: Stop may return and the server go
      // away as soon as the descriptor has left the set.
      std::lock_guard<std::mutex> lock(c->mu);
      c->fds.erase(fd);
      ::close(fd);
      c->cv.notify_all();
    }).detach();
  }
}

void Server::Serve(int fd) {
  ConnState cs;
  uint32_t limit = kMaxMsize;
  // Buffered: a request that has arrived whole costs one read.
  p9::FcallReader in(fd, limit);
  for (;;) {
    auto req = in.Next();
    if (!req) {
      if (!req.error().IsEOF()) {
        Diag(fmt::format("tavelo fs: read error: {}\n", req.error()));
      }
      return;
    }
    FitRequest(*req, limit);
    p9::Fcall reply = Handle(cs, *req);
    if (reply.type == p9::Rversion) {
      limit = reply.msize;
      cs.msize = limit;
      in.set_max_size(limit);
    } else {
      FitReply(reply, limit);
    }
    if (auto w = p9::WriteFcall(fd, reply); !w) {
      Diag(fmt::format("tavelo fs: write error: {}\n", w.error()));
      return;
    }
  }
}

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(notice_mu_);
    stopped_ = true;
  }
  notice_cv_.notify_all();
  {
    std::lock_guard<std::mutex> lock(conns_->mu);
    conns_->stopping = true;
  }
  conns_->cv.notify_all();
  {
    std::lock_guard<std::mutex> lock(listen_mu_);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  CloseListener();
  {
    std::unique_lock<std::mutex> lock(conns_->mu);
    for (int fd : conns_->fds) ::shutdown(fd, SHUT_RDWR);
    conns_->cv.wait(lock, [&] { return conns_->fds.empty(); });
  }
  // The socket is gone: another instance may start.
  lock_fd_.Reset();
}

}  // namespace tavelo::service
