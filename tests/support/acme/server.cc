#include "support/acme/server.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "9p/namespace.h"

namespace tavelo::testing::acmeimpl {

namespace {

using p9::Fcall;

// The message size of Acme's service: 8192 bytes at most, whatever the
// client asks; a longer message ends the whole server.
constexpr uint32_t kMsize = 8192;

constexpr std::string_view kWinFiles[] = {"addr",  "body", "ctl",  "data",
                                          "event", "tag",  "xdata"};

Kind WinFileKind(std::string_view name) {
  if (name == "addr") return Kind::Addr;
  if (name == "body") return Kind::Body;
  if (name == "ctl") return Kind::Ctl;
  if (name == "data") return Kind::Data;
  if (name == "event") return Kind::Event;
  if (name == "tag") return Kind::Tag;
  if (name == "xdata") return Kind::Xdata;
  return Kind::Root;
}

FidState MakeFid(Kind kind, std::shared_ptr<Window> win = nullptr) {
  FidState f;
  f.kind = kind;
  f.win = std::move(win);
  return f;
}

bool IsDir(Kind k) {
  return k == Kind::Root || k == Kind::NewDir || k == Kind::WinDir;
}

p9::Qid QidOf(const FidState& f) {
  p9::Qid q;
  q.type = IsDir(f.kind) ? p9::QTDIR : p9::QTFILE;
  uint64_t id = f.win ? static_cast<uint64_t>(f.win->id) : 0;
  q.path = (id << 8) | static_cast<uint64_t>(f.kind);
  return q;
}

std::string NameOf(const FidState& f) {
  switch (f.kind) {
    case Kind::Root:
      return "/";
    case Kind::Index:
      return "index";
    case Kind::Log:
      return "log";
    case Kind::Cons:
      return "cons";
    case Kind::NewDir:
      return "new";
    case Kind::WinDir:
      return std::to_string(f.win->id);
    case Kind::Addr:
      return "addr";
    case Kind::Body:
      return "body";
    case Kind::Ctl:
      return "ctl";
    case Kind::Data:
      return "data";
    case Kind::Event:
      return "event";
    case Kind::Tag:
      return "tag";
    case Kind::Xdata:
      return "xdata";
  }
  return "";
}

p9::Dir DirOf(const FidState& f, const std::string& user) {
  p9::Dir d;
  d.qid = QidOf(f);
  d.name = NameOf(f);
  d.uid = d.gid = d.muid = user;
  if (IsDir(f.kind)) {
    d.mode = p9::DMDIR | 0500;
  } else if (f.kind == Kind::Index || f.kind == Kind::Log) {
    d.mode = 0400;
  } else {
    d.mode = 0600;
  }
  return d;
}

std::string Number11(long v) { return fmt::format("{:11} ", v); }

std::string CtlText(const Window& w) {
  return Number11(w.id) + Number11(static_cast<long>(w.Tag().size())) +
         Number11(static_cast<long>(w.body.size())) + Number11(0) +
         Number11(w.dirty ? 1 : 0) + Number11(800) +
         "/lib/font/bit/lucsans/euro.8.font " + Number11(4) +
         Number11(w.undo ? 1 : 0) + Number11(0);
}

std::string IndexText(const State& s) {
  std::string out;
  for (auto& [id, w] : s.windows) {
    std::u32string tag = w->Tag();
    out += Number11(id) + Number11(static_cast<long>(tag.size())) +
           Number11(static_cast<long>(w->body.size())) + Number11(0) +
           Number11(w->dirty ? 1 : 0) + ToUtf8(tag) + "\n";
  }
  return out;
}

std::string Slice(const std::string& text, uint64_t offset, uint32_t count) {
  if (offset >= text.size()) return "";
  return text.substr(offset, count);
}

// The whole characters at the start of text that fit in count bytes;
// nothing when the first does not fit.
std::string WholeRunesIn(const std::string& text, uint32_t count) {
  if (text.size() <= count) return text;
  size_t end = count;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

// Whole stat records of a directory from offset on.
std::string DirRead(const State& s, const FidState& f, const std::string& user,
                    uint64_t offset, uint32_t count) {
  std::vector<std::string> recs;
  auto add = [&](FidState e) { recs.push_back(p9::EncodeDir(DirOf(e, user))); };
  if (f.kind == Kind::Root) {
    add(MakeFid(Kind::Cons));
    add(MakeFid(Kind::Index));
    add(MakeFid(Kind::Log));
    add(MakeFid(Kind::NewDir));
    for (auto& [id, w] : s.windows) add(MakeFid(Kind::WinDir, w));
  } else {
    for (auto name : kWinFiles) {
      add(MakeFid(WinFileKind(name), f.win));
    }
  }
  std::string out;
  uint64_t pos = 0;
  for (auto& r : recs) {
    if (pos >= offset) {
      if (out.size() + r.size() > count) break;
      out += r;
    }
    pos += r.size();
  }
  return out;
}

void Reply(Connection& c, const Fcall& t, Fcall r) {
  r.tag = t.tag;
  c.Send(std::move(r));
}

void ReplyError(Connection& c, const Fcall& t, std::string_view msg) {
  Fcall r;
  r.type = p9::Rerror;
  r.ename = std::string(msg);
  Reply(c, t, std::move(r));
}

// Undoes what opening f did. The caller logs "del" for a deleted window
// once the fid is gone.
void Release(State* s, FidState& f) {
  if (!f.open) return;
  f.open = false;
  if (f.kind == Kind::Addr && f.win) --f.win->addr_open;
  // Events queued and not read stay for the next reader.
  if (f.kind == Kind::Event && f.win) --f.win->event_open;
  // The lock of a ctl file goes with it.
  if (f.kind == Kind::Ctl && f.win && f.win->lock_owner == &f) {
    f.win->lock_owner = nullptr;
  }
  if (f.kind == Kind::Log) {
    std::erase(s->logs, f.log);
    f.log.reset();
  }
}

// Clunks fid: a read of it still waiting is never answered (unless its
// window is deleted), and a deleted window whose last fid this was logs
// "del".
void Drop(State* s, Connection& c, uint32_t fid) {
  auto it = c.fids.find(fid);
  if (it == c.fids.end()) return;
  for (auto& [tag, p] : c.pending) {
    if (p.fid == fid && !p.hung) p.orphan = true;
  }
  std::shared_ptr<Window> win = it->second.win;
  Release(s, it->second);
  c.fids.erase(it);
  if (win) s->LogDelWhenClosed(*win);
}

// Leaves request t unanswered for ever, as Acme does for a request that
// waits on a wedged window.
void Hang(Connection& c, const Fcall& t) {
  Pending p;
  p.fid = t.fid;
  p.hung = true;
  c.pending[t.tag] = p;
}

bool Wedged(const FidState& f) { return f.win && f.win->wedged; }

// One step of a walk from f.
Result<FidState> WalkOne(State* s, const FidState& f, std::string_view name) {
  if (!IsDir(f.kind)) return Fail("not a directory");
  if (name == "..") return MakeFid(Kind::Root);
  // Walking to "new" makes the window at once, wherever it is walked from.
  if (name == "new") return MakeFid(Kind::WinDir, s->NewWindow());
  if (f.kind == Kind::Root) {
    if (name == "cons") return MakeFid(Kind::Cons);
    if (name == "index") return MakeFid(Kind::Index);
    if (name == "log") return MakeFid(Kind::Log);
    int id = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec == std::errc() && p == name.data() + name.size() &&
        name.front() != '-') {
      if (auto w = s->Find(id)) return MakeFid(Kind::WinDir, w);
    }
    return Fail("file does not exist");
  }
  if (f.win && f.win->deleted) return Fail("file does not exist");
  Kind k = WinFileKind(name);
  if (k == Kind::Root) return Fail("file does not exist");
  return MakeFid(k, f.win);
}

void Walk(State* s, Connection& c, const Fcall& t) {
  auto it = c.fids.find(t.fid);
  if (it == c.fids.end()) return ReplyError(c, t, "unknown fid");
  if (t.newfid != t.fid) {
    if (c.fids.contains(t.newfid)) return ReplyError(c, t, "duplicate fid");
    if (s->fid_removed) return ReplyError(c, t, "newfid already in use");
  }
  if (it->second.open) return ReplyError(c, t, "walk of open file");
  FidState cur = it->second;
  cur.open = false;
  Fcall r;
  r.type = p9::Rwalk;
  bool window_named = false;  // a window reached in this walk
  for (size_t i = 0; i < t.wname.size(); ++i) {
    const std::string& name = t.wname[i];
    // "N/new" in one walk: Acme gives up ("w set in walk to new").
    if (name == "new" && window_named) {
      return s->Die("a walk to new from a window walked to");
    }
    auto next = WalkOne(s, cur, name);
    if (!next) {
      if (i == 0) return ReplyError(c, t, next.error().message());
      return Reply(c, t, std::move(r));
    }
    if (next->kind == Kind::WinDir) window_named = true;
    if (name == "..") window_named = false;
    cur = std::move(*next);
    r.wqid.push_back(QidOf(cur));
  }
  if (t.newfid == t.fid) {
    std::shared_ptr<Window> old = it->second.win;
    it->second = std::move(cur);
    if (old) s->LogDelWhenClosed(*old);
  } else {
    c.fids[t.newfid] = std::move(cur);
  }
  Reply(c, t, std::move(r));
}

void Open(State* s, Connection& c, const Fcall& t) {
  auto it = c.fids.find(t.fid);
  // The relay drops the connection and Acme exits.
  if (it == c.fids.end()) return s->Die("an open of a fid not held");
  FidState& f = it->second;
  if (Wedged(f)) return Hang(c, t);
  if (f.open) return ReplyError(c, t, "fid already open");
  uint8_t mode = t.mode & 3;
  if ((t.mode & ~(p9::OTRUNC | 3)) != 0 || mode == p9::OEXEC) {
    return ReplyError(c, t, "permission denied");
  }
  bool read_only =
      IsDir(f.kind) || f.kind == Kind::Index || f.kind == Kind::Log;
  if (read_only && mode != p9::OREAD) {
    return ReplyError(c, t, "permission denied");
  }
  if (f.win && f.win->deleted) return ReplyError(c, t, "deleted window");
  f.open = true;
  f.can_read = mode == p9::OREAD || mode == p9::ORDWR;
  f.can_write = mode == p9::OWRITE || mode == p9::ORDWR;
  if (f.kind == Kind::Addr) {
    if (f.win->addr_open++ == 0) f.win->addr = {0, 0};
  } else if (f.kind == Kind::Event) {
    ++f.win->event_open;
  } else if (f.kind == Kind::Log) {
    f.log = std::make_shared<LogReader>();
    for (auto& l : s->injected) f.log->lines.push_back(std::move(l));
    s->injected.clear();
    s->logs.push_back(f.log);
  }
  Fcall r;
  r.type = p9::Ropen;
  r.qid = QidOf(f);
  r.iounit = c.msize - p9::IOHDRSZ;
  Reply(c, t, std::move(r));
}

void Read(State* s, Connection& c, const Fcall& t) {
  auto it = c.fids.find(t.fid);
  if (it == c.fids.end()) return ReplyError(c, t, "unknown fid");
  FidState& f = it->second;
  if (Wedged(f)) return Hang(c, t);
  if (!f.open) return ReplyError(c, t, "file not open");
  if (!f.can_read) return ReplyError(c, t, "permission denied");
  if (f.win && f.win->deleted) return ReplyError(c, t, "deleted window");
  // The count is not clamped: Acme answers with as much as was asked, and
  // a reply longer than the message size ends it.
  uint32_t count = t.count;
  Fcall r;
  r.type = p9::Rread;
  switch (f.kind) {
    case Kind::Root:
    case Kind::NewDir:
    case Kind::WinDir:
      r.data = DirRead(*s, f, c.uname, t.offset, count);
      break;
    case Kind::Index:
      r.data = Slice(IndexText(*s), t.offset, count);
      break;
    case Kind::Ctl:
      r.data = Slice(CtlText(*f.win), t.offset, count);
      break;
    case Kind::Addr:
      r.data = Slice(Number11(f.win->addr.q0) + Number11(f.win->addr.q1),
                     t.offset, count);
      break;
    case Kind::Tag:
      // Bytes from the offset: a read may end inside a character.
      r.data = Slice(ToUtf8(f.win->Tag()), t.offset, count);
      break;
    case Kind::Body:
      r.data = Slice(ToUtf8(f.win->body), t.offset, count);
      break;
    case Kind::Cons:
      break;  // nothing to read
    case Kind::Data:
    case Kind::Xdata: {
      // Whole characters from the address on, none when the first does
      // not fit; the address moves past them. After a data read the
      // address is the empty range there, so a data write inserts; xdata
      // stops at the address's end and keeps it.
      Window& w = *f.win;
      int len = static_cast<int>(w.body.size());
      if (w.addr.q0 > len) return ReplyError(c, t, "address out of range");
      int end = f.kind == Kind::Data ? len : std::clamp(w.addr.q1, 0, len);
      if (end < w.addr.q0) end = w.addr.q0;
      std::string rest = ToUtf8(
          std::u32string_view(w.body).substr(w.addr.q0, end - w.addr.q0));
      r.data = WholeRunesIn(rest, count);
      w.addr.q0 += static_cast<int>(ToRunes(r.data).size());
      if (f.kind == Kind::Data) w.addr.q1 = w.addr.q0;
      break;
    }
    case Kind::Event:
    case Kind::Log: {
      Pending p;
      p.fid = t.fid;
      p.count = t.count;
      p.kind = f.kind;
      p.win = f.win;
      p.log = f.log;
      c.pending[t.tag] = std::move(p);
      return;
    }
  }
  if (r.data.size() + kRreadHeader > c.msize) {
    return s->Die("a reply longer than the message size");
  }
  Reply(c, t, std::move(r));
}

void Write(State* s, Connection& c, const Fcall& t) {
  auto it = c.fids.find(t.fid);
  if (it == c.fids.end()) return ReplyError(c, t, "unknown fid");
  FidState& f = it->second;
  if (Wedged(f)) return Hang(c, t);
  if (!f.open) return ReplyError(c, t, "file not open");
  if (!f.can_write) return ReplyError(c, t, "permission denied");
  if (f.win && f.win->deleted) return ReplyError(c, t, "deleted window");
  Result<> res;
  Window* w = f.win.get();
  switch (f.kind) {
    case Kind::Addr: {
      s->TypeIfPlanned(*w);
      auto r = s->ParseAddr(*w, t.data);
      if (r) {
        w->addr = *r;
      } else {
        res = std::unexpected(r.error());
      }
      break;
    }
    case Kind::Data: {
      // Unlike body and tag, data does not wait for the rest of a split
      // character: each part becomes U+FFFD.
      std::u32string text = AcmeRunes(t.data);
      Range r = w->addr;
      s->ReplaceBody(*w, r, text, 'F');
      int q = r.q0 + static_cast<int>(text.size());
      w->addr = {q, q};
      break;
    }
    case Kind::Body: {
      s->TypeIfPlanned(*w);
      int end = static_cast<int>(w->body.size());
      s->ReplaceBody(*w, {end, end}, FullRuneWrite(&f.partial, t.data), 'E');
      break;
    }
    case Kind::Tag:
      s->AppendTag(*w, FullRuneWrite(&f.partial, t.data), 'E');
      break;
    case Kind::Cons: {
      std::u32string text = FullRuneWrite(&f.partial, t.data);
      if (!text.empty()) s->ConsWrite(text);
      break;
    }
    case Kind::Xdata:
      // Acme reads xdata but has no write for it.
      res = Fail("unknown qid 20 in write");
      break;
    case Kind::Ctl: {
      State::CtlOutcome outcome;
      res = s->CtlWrite(*w, t.data, &f, &outcome);
      if (outcome == State::CtlOutcome::kHang) return Hang(c, t);
      if (outcome == State::CtlOutcome::kDie) {
        return s->Die("an unlock without a lock");
      }
      break;
    }
    case Kind::Event:
      res = s->EventWrite(*w, t.data);
      break;
    default:
      res = Fail("permission denied");
  }
  if (!res) return ReplyError(c, t, res.error().message());
  Fcall r;
  r.type = p9::Rwrite;
  r.count = static_cast<uint32_t>(t.data.size());
  Reply(c, t, std::move(r));
}

}  // namespace

void Dispatch(State* s, Connection& c, const Fcall& t) {
  if (t.type != p9::Tversion && c.msize == 0) {
    return ReplyError(c, t, "version not negotiated");
  }
  // The relay refuses a tag still in use; the request that has it goes on
  // waiting.
  if (t.type != p9::Tversion && c.pending.contains(t.tag)) {
    return ReplyError(c, t, "duplicate tag");
  }
  switch (t.type) {
    case p9::Tversion: {
      std::vector<std::shared_ptr<Window>> held;
      for (auto& [n, f] : c.fids) {
        Release(s, f);
        if (f.win) held.push_back(f.win);
      }
      c.fids.clear();
      c.pending.clear();
      for (auto& w : held) s->LogDelWhenClosed(*w);
      Fcall r;
      if (t.msize < 256)
        return ReplyError(c, t, "version: message size too small");
      r.type = p9::Rversion;
      r.msize = std::min(t.msize, kMsize);
      r.version = t.version.starts_with("9P2000") ? "9P2000" : "unknown";
      c.msize = r.version == "unknown" ? 0 : r.msize;
      return Reply(c, t, std::move(r));
    }
    case p9::Tauth:
      return ReplyError(c, t, "acme: authentication not required");
    case p9::Tattach: {
      if (c.fids.contains(t.fid)) return ReplyError(c, t, "duplicate fid");
      // Acme takes only its own user name: the password-file name of its
      // uid, whatever USER says.
      if (t.uname != p9::UserName()) {
        return ReplyError(c, t, "permission denied");
      }
      c.uname = t.uname;
      c.fids[t.fid] = MakeFid(Kind::Root);
      Fcall r;
      r.type = p9::Rattach;
      r.qid = QidOf(c.fids[t.fid]);
      return Reply(c, t, std::move(r));
    }
    case p9::Tflush: {
      // Acme looks for the read to cancel in every window, and waits for
      // good on a wedged one.
      for (auto& [id, w] : s->windows) {
        if (w->wedged) return Hang(c, t);
      }
      c.pending.erase(t.oldtag);
      Fcall r;
      r.type = p9::Rflush;
      return Reply(c, t, std::move(r));
    }
    case p9::Twalk:
      return Walk(s, c, t);
    case p9::Topen:
      return Open(s, c, t);
    case p9::Tread:
      return Read(s, c, t);
    case p9::Twrite:
      return Write(s, c, t);
    case p9::Tclunk: {
      auto it = c.fids.find(t.fid);
      if (it == c.fids.end()) return ReplyError(c, t, "unknown fid");
      // Closing an open file of a wedged window waits for the window.
      if (it->second.open && Wedged(it->second)) return Hang(c, t);
      Drop(s, c, t.fid);
      Fcall r;
      r.type = p9::Rclunk;
      return Reply(c, t, std::move(r));
    }
    case p9::Tstat: {
      auto it = c.fids.find(t.fid);
      if (it == c.fids.end()) return ReplyError(c, t, "unknown fid");
      Fcall r;
      r.type = p9::Rstat;
      r.stat = p9::EncodeDir(DirOf(it->second, c.uname));
      return Reply(c, t, std::move(r));
    }
    case p9::Tcreate: {
      if (!c.fids.contains(t.fid)) return s->Die("a create of a fid not held");
      return ReplyError(c, t, "permission denied");
    }
    case p9::Tremove: {
      auto it = c.fids.find(t.fid);
      if (it == c.fids.end()) return ReplyError(c, t, "unknown fid");
      // Acme refuses and keeps the fid; the relay forgets it all the same.
      c.removed.push_back(std::move(it->second));
      c.fids.erase(it);
      s->fid_removed = true;
      return ReplyError(c, t, "permission denied");
    }
    case p9::Twstat:
      return ReplyError(c, t, "permission denied");
    default:
      return ReplyError(c, t, "bad message type");
  }
}

Result<> Server::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail("socket path too long: {}", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Sys(errno, "socket"));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::Sys(err, "bind " + path));
  }
  if (::chmod(path.c_str(), 0600) < 0 || ::listen(fd, 64) < 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Error::Sys(err, "listen " + path));
  }
  path_ = path;
  listen_fd_ = fd;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return {};
}

void Server::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::lock_guard lock(state_->mu);
    state_->conns.push_back(c);
    c->writer = std::thread([c] {
      for (;;) {
        Fcall f;
        {
          std::unique_lock lock(c->out_mu);
          c->out_cv.wait(lock, [&] { return c->done || !c->out.empty(); });
          if (c->out.empty()) return;
          f = std::move(c->out.front());
          c->out.pop_front();
        }
        if (!p9::WriteFcall(c->fd, f)) {
          ::shutdown(c->fd, SHUT_RDWR);
          std::lock_guard lock(c->out_mu);
          c->done = true;
          c->out.clear();
          return;
        }
      }
    });
    c->reader = std::thread([this, c] { Serve(c); });
  }
}

void Server::Serve(std::shared_ptr<Connection> c) {
  p9::FcallReader in(c->fd, kMsize);
  for (;;) {
    auto t = in.Next();
    if (!t) {
      // A message that breaks the framing ends the whole editor, as it ends
      // a real Acme; a client that hangs up or whose connection is reset
      // (a killed program) loses only its own connection.
      if (!t.error().IsEOF() && t.error().errnum() == 0) {
        std::lock_guard lock(state_->mu);
        state_->Die("a message longer than the message size");
      }
      break;
    }
    std::lock_guard lock(state_->mu);
    if (state_->ended) break;
    Dispatch(state_, *c, *t);
    state_->Changed();
  }
  {
    std::lock_guard lock(state_->mu);
    std::vector<std::shared_ptr<Window>> held;
    for (auto& [n, f] : c->fids) {
      Release(state_, f);
      if (f.win) held.push_back(f.win);
    }
    c->fids.clear();
    c->removed.clear();
    c->pending.clear();
    for (auto& w : held) state_->LogDelWhenClosed(*w);
    state_->Changed();
  }
  {
    std::lock_guard lock(c->out_mu);
    c->done = true;
    c->out_cv.notify_all();
  }
  c->writer.join();
  std::lock_guard lock(c->out_mu);
  ::close(c->fd);
  c->closed = true;
}

void Server::EndLocked() {
  // Every window is lost, and nothing answers any more.
  for (auto& [id, w] : state_->windows) {
    w->deleted = true;
    w->events.clear();
  }
  state_->windows.clear();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
  for (auto& c : state_->conns) {
    {
      // Replies queued and not yet sent are lost with the editor.
      std::lock_guard lock(c->out_mu);
      c->out.clear();
      c->done = true;
      c->out_cv.notify_all();
    }
    c->Shutdown();
  }
}

Server::~Server() {
  Stop();
  std::lock_guard lock(state_->mu);
  state_->on_end = nullptr;
}

void Server::Stop() {
  if (listen_fd_ < 0) return;
  int fd = listen_fd_;
  ::shutdown(fd, SHUT_RDWR);
  accept_thread_.join();
  {
    // A connection's thread ending the server reads it under the lock.
    std::lock_guard lock(state_->mu);
    listen_fd_ = -1;
  }
  ::close(fd);
  ::unlink(path_.c_str());
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(state_->mu);
    conns = state_->conns;
  }
  for (auto& c : conns) c->Shutdown();
  for (auto& c : conns) c->reader.join();
  std::lock_guard lock(state_->mu);
  state_->conns.clear();
}

}  // namespace tavelo::testing::acmeimpl
