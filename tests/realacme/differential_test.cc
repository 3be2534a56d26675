// One table of operations on Acme's files, run against the real Acme and
// against the test server; any difference in what they answer, or in what
// they leave on disk or in the log, fails unless the table of accepted
// differences lists it with its reason.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "9p/fcall.h"
#include "9p/namespace.h"
#include "realacme/fixture.h"
#include "support/acme/fake_acme.h"

namespace tavelo::realacme {
namespace {

namespace stdfs = std::filesystem;

// One step: what to do, and its argument.
//   ctl addr data body tag event: write arg to the window's file
//   read: read the window's file arg (body, addr) whole; "ctl" gives the
//         body length and the modified flag
//   disk: replace the file F with arg (a new file renamed over it);
//         "-" removes it; "?" reports its bytes
//   move: rename F to F2 on disk (the file keeps its identity)
//   disk2: replace F2 with arg (a new file renamed over it)
//   exists: whether the file named arg (F, F2) exists
//   log: the log lines for the window since the last "log" step
//   close: clunk every file of the window that the steps opened
//   errors: the warnings Acme showed since the last "errors" step, the
//           first line of each
//   errwin: the body of the window "+Errors" (then deleted), or "none"
//   index: the window's line of index, its id shown as W
//   newwins: how many windows were made since the operation began
//   pause: lets a request sent by "9p send" reach the server first
//   9p: one request by hand on a connection of the operation's own, whose
//       fid 0 is the root: "walk FID NEWFID a/b" ("-" for no names),
//       "open FID r|w|rw", "read FID COUNT [OFFSET]", "write FID TEXT",
//       "clunk FID", "remove FID", "create FID", "flush OLDTAG"; W in a
//       name is the window's id. "send TAG REQUEST" sends it with that tag
//       and waits for nothing; "recv" waits for one reply. A request not
//       answered within a second is "no answer"; a connection dropped is
//       "connection lost", and "server ended" when nothing can dial it.
// In data written (body, data, tag, disk, 9p write), \0 is a NUL byte.
struct Step {
  std::string what, arg;
};

struct Operation {
  std::string name;
  std::vector<Step> steps;
  // The server is started afresh after the operation: it ends it, or
  // leaves a window wedged.
  bool restart = false;
};

const std::vector<Operation>& Table() {
  static const std::vector<Operation> kTable = {
      {"ctl messages by prefix",
       {{"ctl", "dirty\n"},
        {"read", "ctl"},
        {"ctl", "clean"},
        {"read", "ctl"},
        {"ctl", "dirty\nshow\n"},
        {"read", "ctl"},
        {"ctl", "clean\n\n"},
        {"read", "ctl"},
        {"ctl", "cleanly\n"},
        {"ctl", "frobnicate\n"},
        {"ctl", "name \n"},
        {"ctl", "name F\tx\n"},
        {"ctl", "name F"},
        {"ctl", "dot=addr\n"},
        {"ctl", "addr=dot\n"},
        {"ctl", "mark\nnomark\n"}}},
      {"addresses and data",
       {{"body", "h\xc3\xa9llo w\xc3\xb6rld\nmore\n"},
        {"addr", "$"},
        {"read", "addr"},
        {"addr", ","},
        {"read", "addr"},
        {"addr", "#2,#5"},
        {"read", "addr"},
        {"addr", "0"},
        {"read", "addr"},
        {"addr", "#3"},
        {"read", "addr"},
        {"addr", "#100"},
        {"addr", "#0,#5"},
        {"data", "HELLO"},
        {"read", "addr"},
        {"data", "!"},
        {"read", "body"},
        {"read", "ctl"}}},
      {"split characters: data apart, body rejoined",
       {{"addr", "$"},
        {"data", "\xc3"},
        {"data", "\xa9"},
        {"read", "body"},
        {"body", "\xc3"},
        {"body", "\xa9"},
        {"read", "body"}}},
      {"event write-back",
       {{"body", "zzqq\n"},
        {"event", "Ed17 27 \n"},
        {"event", "KI0 1 \n"},
        {"event", "ED0 1 \n"},
        {"event", "Mx0 0 x\n"},
        {"event", "Mx7\n"},
        {"event", "ML0 900 \n"},
        {"event", "x"}}},
      {"put of a new file",
       {{"ctl", "name F\n"},
        {"body", "hello\n"},
        {"ctl", "put\n"},
        {"disk", "?"},
        {"read", "ctl"},
        {"log", ""}}},
      {"put over an existing file never read",
       {{"disk", "old\n"},
        {"ctl", "name F\n"},
        {"body", "new\n"},
        {"ctl", "put\n"},
        {"disk", "?"},
        {"errors", ""},
        {"ctl", "put\n"},
        {"disk", "?"},
        {"errors", ""},
        {"log", ""}}},
      {"put over a file changed on disk",
       {{"ctl", "name F\n"},
        {"body", "v1\n"},
        {"ctl", "put\n"},
        {"disk", "other\n"},
        {"body", "v2\n"},
        {"ctl", "put\n"},
        {"disk", "?"},
        {"read", "ctl"},
        {"errors", ""},
        {"ctl", "put\n"},
        {"disk", "?"},
        {"errors", ""},
        {"log", ""}}},
      {"put over the same bytes with a new identity",
       {{"ctl", "name F\n"},
        {"body", "v1\n"},
        {"ctl", "put\n"},
        {"disk", "v1\n"},
        {"body", "v2\n"},
        {"ctl", "put\n"},
        {"disk", "?"}}},
      {"get re-reads; a modified window is refused once",
       {{"disk", "disk\n"}, {"ctl", "name F\n"}, {"ctl", "get\n"},
        {"read", "body"},   {"read", "ctl"},     {"disk", "disk2\n"},
        {"ctl", "get\n"},   {"read", "body"},    {"body", "x\n"},
        {"read", "ctl"},    {"ctl", "get\n"},    {"read", "body"},
        {"read", "ctl"},    {"errors", ""},      {"ctl", "get\n"},
        {"read", "body"},   {"ctl", "put\n"},    {"disk", "?"},
        {"errors", ""},     {"log", ""}}},
      {"name renames and touches no file",
       {{"ctl", "name F\n"},
        {"ctl", "name F2\n"},
        {"exists", "F"},
        {"exists", "F2"},
        {"body", "b\n"},
        {"ctl", "put\n"},
        {"exists", "F"},
        {"exists", "F2"}}},
      {"put after a rename on disk, the window renamed after it",
       {{"ctl", "name F\n"},
        {"body", "v1\n"},
        {"ctl", "put\n"},
        {"move", ""},
        {"ctl", "name F2\n"},
        {"body", "v2\n"},
        {"ctl", "put\n"},
        {"exists", "F"},
        {"disk2", "?"}}},
      {"put after a rename and a rewrite on disk",
       {{"ctl", "name F\n"},
        {"body", "v1\n"},
        {"ctl", "put\n"},
        {"move", ""},
        {"disk2", "w1\n"},
        {"ctl", "name F2\n"},
        {"body", "v2\n"},
        {"ctl", "put\n"},
        {"disk2", "?"},
        {"errors", ""},
        {"ctl", "put\n"},
        {"disk2", "?"},
        {"errors", ""},
        {"log", ""}}},
      {"put after a rename and a byte-identical rewrite",
       {{"ctl", "name F\n"},
        {"body", "v1\n"},
        {"ctl", "put\n"},
        {"move", ""},
        {"disk2", "v1\n"},
        {"ctl", "name F2\n"},
        {"body", "v2\n"},
        {"ctl", "put\n"},
        {"disk2", "?"},
        {"errors", ""}}},
      {"del on a modified window",
       {{"ctl", "name F\n"},
        {"body", "b\n"},
        {"read", "ctl"},
        {"ctl", "del\n"},
        {"read", "ctl"},
        {"errors", ""},
        {"ctl", "del\n"},
        {"read", "body"}}},
      {"del logged when the last file closes",
       {{"ctl", "name F\n"},
        {"read", "addr"},
        {"log", ""},
        {"ctl", "delete\n"},
        {"read", "body"},
        {"log", ""},
        {"close", ""},
        {"log", ""}}},
      {"del logged when a fid walked to the window goes",
       {{"ctl", "name F\n"},
        {"9p", "walk 0 1 W"},
        {"9p", "walk 0 2 W/tag"},
        {"close", ""},
        {"ctl", "delete\n"},
        {"close", ""},
        {"log", ""},
        {"9p", "clunk 1"},
        {"log", ""},
        {"9p", "clunk 2"},
        {"log", ""}}},

      // 9P error paths.
      {"open of a fid never walked", {{"9p", "open 77 r"}}, true},
      {"open of the new fid of a failed walk",
       {{"9p", "walk 0 5 nosuch"}, {"9p", "open 5 r"}},
       true},
      {"open of a clunked fid",
       {{"9p", "walk 0 5 W/body"}, {"9p", "clunk 5"}, {"9p", "open 5 r"}},
       true},
      {"create of a fid never walked", {{"9p", "create 9"}}, true},
      // A Tremove leaves Acme unusable for every client: restarted.
      {"create and remove of a fid held",
       {{"9p", "walk 0 5 W/body"},
        {"9p", "create 5"},
        {"9p", "remove 5"},
        {"9p", "walk 0 6 index"},
        {"9p", "walk 0 7 W"}},
       true},
      {"walk errors",
       {{"9p", "walk 0 5 W/body"},
        {"9p", "walk 0 5 index"},
        {"9p", "open 5 r"},
        {"9p", "walk 5 6 -"},
        {"9p", "walk 0 6 W/nosuch"},
        {"9p", "walk 77 6 index"},
        {"9p", "clunk 77"},
        {"9p", "walk 0 6 999999"}}},
      {"reads up to the message size",
       {{"body", std::string(9000, 'x')},
        {"9p", "walk 0 5 W/body"},
        {"9p", "open 5 r"},
        {"9p", "read 5 8181"},
        {"9p", "read 5 8182 1000"}}},
      {"a read of 8182 bytes of the body",
       {{"body", std::string(9000, 'x')},
        {"9p", "walk 0 5 W/body"},
        {"9p", "open 5 r"},
        {"9p", "read 5 8182"}},
       true},
      {"a read of 8182 bytes of the data",
       {{"body", std::string(9000, 'x')},
        {"9p", "walk 0 5 W/data"},
        {"9p", "open 5 r"},
        {"9p", "read 5 8182"}},
       true},
      {"a duplicate tag",
       {{"9p", "walk 0 5 W/event"},
        {"9p", "open 5 rw"},
        {"9p", "send 50 read 5 8000"},
        {"9p", "send 50 read 5 8000"},
        {"9p", "recv"},
        {"9p", "flush 50"}}},
      {"a clunk of a waiting read",
       {{"9p", "walk 0 5 W/event"},
        {"9p", "open 5 rw"},
        {"9p", "send 60 read 5 8000"},
        {"9p", "clunk 5"},
        {"9p", "recv"}}},
      {"walks through new",
       {{"9p", "walk 0 5 new"},
        {"newwins", ""},
        {"9p", "clunk 5"},
        {"9p", "walk 0 6 new/nosuch"},
        {"newwins", ""}}},
      {"a walk to new through a window", {{"9p", "walk 0 5 W/new"}}, true},
      {"unlock without lock", {{"ctl", "unlock\n"}}, true},
      {"lock and unlock paired",
       {{"ctl", "lock\n"}, {"ctl", "unlock\n"}, {"read", "ctl"}}},
      {"a second lock",
       {{"ctl", "lock\n"},
        {"9p", "walk 0 5 W/ctl"},
        {"9p", "open 5 rw"},
        {"9p", "write 5 lock\n"},
        {"9p", "walk 0 6 W/body"},
        {"9p", "open 6 r"},
        {"9p", "walk 0 7 index"},
        {"9p", "open 7 r"}},
       true},

      {"log reads give one whole line whatever the count",
       {{"ctl", "name F\n"},
        {"body", "x\n"},
        {"9p", "walk 0 5 log"},
        {"9p", "open 5 r"},
        {"9p", "send 90 read 5 3"},
        {"ctl", "put\n"},
        {"9p", "recv"}}},

      // Events.
      {"event reads of file writes",
       {{"9p", "walk 0 5 W/event"},
        {"9p", "open 5 rw"},
        {"body", "h\xc3\xa9\n"},
        {"addr", "#1,#2"},
        {"data", "E"},
        {"9p", "read 5 8000"},
        {"9p", "send 70 read 5 8000"},
        {"9p", "recv"}}},
      // A tag write: a body write would also make Acme add Undo to the
      // tag, with events the test server does not send (see below).
      {"events left for the next reader",
       {{"9p", "walk 0 5 W/event"},
        {"9p", "open 5 rw"},
        {"tag", "Stale"},
        {"9p", "clunk 5"},
        {"9p", "walk 0 6 W/event"},
        {"9p", "open 6 rw"},
        {"9p", "read 6 8000"}}},
      {"deletion while an event read waits",
       {{"9p", "walk 0 5 W/event"},
        {"9p", "open 5 rw"},
        {"9p", "send 80 read 5 8000"},
        {"pause", ""},
        {"ctl", "delete\n"},
        {"9p", "recv"},
        {"9p", "read 5 8000"}}},
      {"reverse and plain looks written back",
       {{"body", "alpha beta alpha beta alpha\n"},
        {"addr", "#0"},
        {"9p", "walk 0 5 W/event"},
        {"9p", "open 5 rw"},
        {"9p", "write 5 MR11 16 \n"},
        {"ctl", "addr=dot\n"},
        {"read", "addr"},
        {"9p", "write 5 ML11 16 \n"},
        {"ctl", "addr=dot\n"},
        {"read", "addr"}}},

      // Index, tag and data reads.
      {"index and tag",
       {{"ctl", "name /diff/t\xc3\xa9st\n"},
        {"tag", "Go"},
        {"ctl", "clean\n"},
        {"index", ""},
        {"9p", "walk 0 5 W/tag"},
        {"9p", "open 5 r"},
        {"9p", "read 5 8"},
        {"9p", "read 5 100 8"}}},
      {"data and body reads cut characters as Acme does",
       {{"body", "h\xc3\xa9llo\n"},
        {"9p", "walk 0 5 W/body"},
        {"9p", "open 5 r"},
        {"9p", "read 5 2"},
        {"9p", "read 5 100 2"},
        {"addr", "#1,#3"},
        {"9p", "walk 0 6 W/data"},
        {"9p", "open 6 rw"},
        {"9p", "read 6 1"},
        {"read", "addr"},
        {"addr", "#1,#3"},
        {"9p", "read 6 3"},
        {"read", "addr"},
        {"data", "X"},
        {"read", "body"}}},
      {"a minus sign in an address",
       {{"body", "text\n"},
        {"addr", "#2"},
        {"addr", "#-1"},
        {"addr", "#1,#-1"},
        {"read", "addr"},
        {"data", "X"},
        {"read", "body"}}},
      {"xdata",
       {{"body", "h\xc3\xa9llo world\n"},
        {"addr", "#1,#5"},
        {"9p", "walk 0 5 W/xdata"},
        {"9p", "open 5 rw"},
        {"9p", "read 5 2"},
        {"9p", "read 5 100"},
        {"9p", "read 5 100"},
        {"read", "addr"},
        {"9p", "write 5 x"},
        {"read", "body"}}},

      // NUL and invalid bytes.
      {"NUL bytes",
       {{"body", "a\\0b\n"},
        {"addr", "$"},
        {"data", "\\0c\n"},
        {"tag", "T\\0U"},
        {"read", "body"},
        {"read", "ctl"},
        {"disk", "d\\0e\n"},
        {"ctl", "name F\nclean\nget\n"},
        {"read", "body"},
        {"ctl", "put\n"},
        {"disk", "?"}}},
      {"invalid bytes in body writes",
       {{"body",
         "a\xff"
         "bcdef\n"},
        {"read", "body"},
        {"body",
         "gh\xff"
         "ij"},
        {"read", "body"},
        {"body", "k\n"},
        {"read", "body"}}},

      // Put failure paths.
      {"put of an unnamed window",
       {{"body", "x\n"}, {"ctl", "put\n"}, {"errors", ""}, {"log", ""}}},
      {"put into a missing directory",
       {{"ctl", "name F-missing/x.txt\n"},
        {"body", "x\n"},
        {"ctl", "put\n"},
        {"errors", ""},
        {"log", ""},
        {"read", "ctl"}}},
      // A file where a directory should be: refused even to root.
      {"put to an unwritable path",
       {{"disk", "old\n"},
        {"ctl", "name F/x.txt\n"},
        {"body", "new\n"},
        {"ctl", "put\n"},
        {"errors", ""},
        {"log", ""},
        {"disk", "?"},
        {"read", "ctl"}}},

      // Where the test server is stricter than Acme, or simpler: each is
      // in the accepted differences below.
      {"a write through a file opened for reading",
       {{"9p", "walk 0 5 W/body"},
        {"9p", "open 5 r"},
        {"9p", "write 5 x"},
        {"read", "body"}}},
      {"addresses beyond the simple forms",
       {{"body", "alpha beta\n"},
        {"addr", "/beta/"},
        {"read", "addr"},
        {"addr", "#1+#2"},
        {"read", "addr"}}},
      {"a body write and the tag", {{"body", "x\n"}, {"read", "tag"}}},

      // cons.
      {"cons writes",
       {{"errwin", ""},
        {"9p", "walk 0 5 cons"},
        {"9p", "open 5 rw"},
        {"9p", "write 5 lookup failed\n"},
        {"9p", "write 5 caf\xc3"},
        {"9p", "write 5 \xa9\n"},
        {"9p", "read 5 100"},
        {"errwin", ""}}},
  };
  return kTable;
}

// The data of a step with \0 made a NUL byte.
std::string Bytes(std::string s) {
  for (size_t at; (at = s.find("\\0")) != std::string::npos;) {
    s.replace(at, 2, std::string(1, '\0'));
  }
  return s;
}

// Whether a server answers at sock: a dial, a version and an attach.
bool Answers(const std::string& sock) {
  auto conn = p9::Conn::Dial(sock);
  if (!conn) return false;
  if (!(*conn)->Version(8192)) return false;
  bool ok = (*conn)->Attach(p9::UserName(), "").has_value();
  (*conn)->Close();
  return ok;
}

// A server that dropped a connection has ended when, within a few
// seconds, nothing answers at its socket.
std::string Lost(const std::string& sock) {
  bool ended =
      Plan9::WaitFor([&] { return !Answers(sock); }, std::chrono::seconds(3));
  return ended ? "connection lost, server ended" : "connection lost";
}

// A failed request on a p9::Conn: Acme's error text, or what became of
// the connection.
std::string Failure(const Error& e, const std::string& sock) {
  if (e.IsEOF() || e.errnum() != 0 || e.message() == "connection closed") {
    return Lost(sock);
  }
  return "error: " + e.message();
}

// One connection that speaks 9P by hand (the "9p" steps), waiting at most
// a second for each reply.
class Raw {
 public:
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::string Do(const std::string& sock, std::string cmd) {
    if (fd_ < 0) {
      if (auto r = Dial(sock); !r) return "dial: " + r.error().message();
    }
    if (cmd == "recv") return Recv(sock, /*show_tag=*/true);
    uint16_t tag = next_tag_++;
    bool wait = true;
    if (cmd.starts_with("send ")) {
      size_t sp = cmd.find(' ', 5);
      tag = static_cast<uint16_t>(std::stoi(cmd.substr(5, sp - 5)));
      cmd = cmd.substr(sp + 1);
      wait = false;
    }
    auto t = Parse(cmd);
    if (!t) return "bad step: " + t.error().message();
    t->tag = tag;
    if (!p9::WriteFcall(fd_, *t)) return Lost(sock);
    return wait ? Recv(sock, false) : "sent";
  }

 private:
  Result<> Dial(const std::string& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return Fail(Error::Sys(errno, "connect"));
    }
    p9::Fcall v;
    v.type = p9::Tversion;
    v.tag = p9::NOTAG;
    v.msize = 8192;
    v.version = "9P2000";
    if (auto r = p9::WriteFcall(fd_, v); !r) return r;
    if (auto r = p9::ReadFcall(fd_, 1 << 16); !r) return Fail(r.error());
    p9::Fcall a;
    a.type = p9::Tattach;
    a.tag = 1;
    a.fid = 0;
    a.afid = p9::NOFID;
    a.uname = p9::UserName();
    if (auto r = p9::WriteFcall(fd_, a); !r) return r;
    auto r = p9::ReadFcall(fd_, 1 << 16);
    if (!r) return Fail(r.error());
    if (r->type != p9::Rattach) return Fail("attach: {}", r->ename);
    return {};
  }

  std::string Recv(const std::string& sock, bool show_tag) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 0) return "no answer";
    auto r = p9::ReadFcall(fd_, 1 << 16);
    if (!r) return Lost(sock);
    std::string out = show_tag ? fmt::format("tag {}: ", r->tag) : "";
    switch (r->type) {
      case p9::Rerror:
        return out + "error: " + r->ename;
      case p9::Rwalk:
        return out + fmt::format("walked {}", r->wqid.size());
      case p9::Rread: {
        std::string d = r->data.size() > 120 ? "" : r->data;
        return out + fmt::format("read {}: {}", r->data.size(), d);
      }
      default:
        return out + "ok";
    }
  }

  Result<p9::Fcall> Parse(const std::string& cmd) {
    std::istringstream in(cmd);
    std::string op;
    in >> op;
    p9::Fcall t;
    auto num = [&]() -> uint32_t {
      uint64_t v = 0;
      in >> v;
      return static_cast<uint32_t>(v);
    };
    if (op == "walk") {
      t.type = p9::Twalk;
      t.fid = num();
      t.newfid = num();
      std::string names;
      in >> names;
      if (names != "-") {
        std::istringstream parts(names);
        for (std::string n; std::getline(parts, n, '/');) t.wname.push_back(n);
      }
    } else if (op == "open") {
      t.type = p9::Topen;
      t.fid = num();
      std::string mode;
      in >> mode;
      t.mode = mode == "r" ? p9::OREAD : mode == "w" ? p9::OWRITE : p9::ORDWR;
    } else if (op == "read") {
      t.type = p9::Tread;
      t.fid = num();
      t.count = num();
      t.offset = num();
    } else if (op == "write") {
      t.type = p9::Twrite;
      t.fid = num();
      size_t at = cmd.find(' ', cmd.find(' ') + 1);
      t.data = at == std::string::npos ? "" : Bytes(cmd.substr(at + 1));
    } else if (op == "clunk" || op == "remove" || op == "create") {
      t.type = op == "clunk"    ? p9::Tclunk
               : op == "remove" ? p9::Tremove
                                : p9::Tcreate;
      t.fid = num();
      t.name = "x";
    } else if (op == "flush") {
      t.type = p9::Tflush;
      t.oldtag = static_cast<uint16_t>(num());
    } else {
      return Fail("unknown request {}", op);
    }
    return t;
  }

  int fd_ = -1;
  uint16_t next_tag_ = 2;
};

struct Accepted {
  std::string operation, reason;
};

// Differences that are allowed, each with its reason. Keep it short: the
// test server may be stricter than Acme, never more forgiving.
const std::vector<Accepted>& AcceptedDifferences() {
  static const std::vector<Accepted> kAccepted = {
      {"create and remove of a fid held",
       "after a Tremove, Acme refuses a walk to a new fid whenever its relay "
       "hands out the fid number the Tremove freed, which depends on the "
       "relay's list of free numbers; the test server refuses every such "
       "walk, on every connection (stricter)"},
      {"a write through a file opened for reading",
       "Acme does not enforce open modes; the test server refuses a write "
       "to a file opened for reading and a read of one opened for writing "
       "(stricter: the program opens what it writes for writing)"},
      {"addresses beyond the simple forms",
       "Acme takes its whole address language; the test server takes only "
       "#N, #N,#M, 0, $ and the comma forms that the program writes, and "
       "refuses the rest with \"bad address syntax\" (stricter)"},
      {"a body write and the tag",
       "Acme adds Undo to the tag after a write to the body and reports "
       "that rewrite as E events of the tag; the test server adds Undo only "
       "for typing. The program takes a window's name from the tag up to "
       "\" Del Snarf\" and ignores E events, so it relies on neither"},
  };
  return kAccepted;
}

// Collects the log of one Acme on a connection of its own.
class LogTail {
 public:
  void Start(p9::Fid root) {
    root_ = std::move(root);
    auto log = root_.WalkOpen("log", p9::OREAD);
    if (!log) return;
    log_ = std::move(*log);
    thread_ = std::thread([this] {
      for (;;) {
        auto r = log_.Read(8000);
        if (!r) return;
        std::lock_guard lock(mu_);
        lines_.push_back(*r);
      }
    });
  }
  void Stop() {
    if (root_.valid()) root_.conn()->Close();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  p9::Fid root_, log_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One Acme under test: a connection, a directory for its files, its log,
// and a way to take the warnings it showed for window id since last asked.
struct Target {
  std::string label, dir;
  p9::Fid root;
  LogTail log;
  std::function<std::vector<std::string>(int id)> take_warnings;
  std::string sock;
  // Starts the server afresh; root and log are dialled again.
  std::function<Result<>()> restart;
};

// The ids of the windows of a server, read off its index.
std::vector<int> WindowIds(p9::Fid& root) {
  std::vector<int> ids;
  auto f = root.WalkOpen("index", p9::OREAD);
  if (!f) return ids;
  std::string all;
  for (;;) {
    auto r = f->Read(8000);
    if (!r || r->empty()) break;
    all += *r;
  }
  (void)f->Clunk();
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    ids.push_back(std::atoi(line.c_str()));
  }
  return ids;
}

class Runner {
 public:
  Runner(Target* t) : t_(t) {}

  std::vector<std::string> Run(const Operation& op, int n) {
    f_ = t_->dir + "/op" + std::to_string(n) + ".txt";
    f2_ = t_->dir + "/op" + std::to_string(n) + "-2.txt";
    std::vector<std::string> out;
    std::vector<int> before = WindowIds(t_->root);
    before_count_ = before.size() + 1;  // and the operation's own window
    auto ctl = t_->root.WalkOpen("new/ctl", p9::ORDWR);
    if (!ctl) return {"new/ctl: " + ctl.error().message()};
    auto text = ctl->Read(8000);
    id_ = std::to_string(std::atoi(text.value_or("0").c_str()));
    open_["ctl"] = std::move(*ctl);
    // Acme may log the new window a little later; the steps start after.
    Plan9::WaitFor(
        [&] {
          for (auto& l : t_->log.Take()) {
            if (l == id_ + " new \n") return true;
          }
          return false;
        },
        std::chrono::seconds(2));
    for (const Step& s : op.steps) {
      std::string arg = s.what == "9p" ? s.arg : Show(Norm(s.arg));
      if (arg.size() > 60) arg = fmt::format("({} bytes)", s.arg.size());
      out.push_back(s.what + " " + arg + " -> " + Norm(Do(s)));
    }
    raw_.reset();
    // A server that ended, or has a wedged window, is started afresh; a
    // request to it now might never come back.
    if (op.restart) return out;
    for (auto& [name, f] : open_) (void)f.Clunk();
    open_.clear();
    for (int id : WindowIds(t_->root)) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      if (auto f = t_->root.WalkOpen(std::to_string(id) + "/ctl", p9::OWRITE)) {
        (void)f->Write("delete\n");
        (void)f->Clunk();
      }
    }
    return out;
  }

 private:
  static std::string Show(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < ' ' || c >= 0x80) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  // The names of this target's files and windows made alike.
  std::string Norm(std::string s) {
    for (auto [from, to] :
         {std::pair{f2_, std::string("F2")}, std::pair{f_, std::string("F")}}) {
      for (size_t at; (at = s.find(from)) != std::string::npos;) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  }

  std::string Path(const std::string& arg) {
    std::string s = arg;
    for (auto [from, to] :
         {std::pair{std::string("F2"), f2_}, std::pair{std::string("F"), f_}}) {
      if (size_t at = s.find(from); at != std::string::npos) {
        s.replace(at, from.size(), to);
        break;
      }
    }
    return s;
  }

  Result<p9::Fid*> File(const std::string& name) {
    auto it = open_.find(name);
    if (it != open_.end()) return &it->second;
    auto f = t_->root.WalkOpen(id_ + "/" + name, p9::ORDWR);
    if (!f) return Fail(f.error());
    return &(open_[name] = std::move(*f));
  }

  std::string Do(const Step& s) {
    if (s.what == "9p") {
      if (!raw_) raw_ = std::make_unique<Raw>();
      std::string cmd = s.arg;
      for (size_t at; (at = cmd.find('W')) != std::string::npos;) {
        cmd.replace(at, 1, id_);
      }
      // A log line's window id shown as W again.
      std::string r = raw_->Do(t_->sock, cmd);
      if (size_t at = r.find(": " + id_ + " "); at != std::string::npos) {
        r.replace(at + 2, id_.size(), "W");
      }
      return r;
    }
    if (s.what == "pause") {
      // Nothing tells when Acme has taken a request that it leaves
      // waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return "";
    }
    if (s.what == "newwins") {
      return std::to_string(WindowIds(t_->root).size() - before_count_);
    }
    if (s.what == "index") {
      auto f = t_->root.WalkOpen("index", p9::OREAD);
      if (!f) return "error: " + f.error().message();
      std::string all;
      for (;;) {
        auto r = f->Read(8000);
        if (!r || r->empty()) break;
        all += *r;
      }
      (void)f->Clunk();
      std::istringstream in(all);
      for (std::string line; std::getline(in, line);) {
        if (std::atoi(line.c_str()) == std::atoi(id_.c_str())) {
          return Show("W" + line.substr(11));
        }
      }
      return "no line";
    }
    if (s.what == "errwin") {
      for (int id : WindowIds(t_->root)) {
        auto tag = t_->root.WalkOpen(std::to_string(id) + "/tag", p9::OREAD);
        if (!tag) continue;
        auto text = tag->Read(8000);
        (void)tag->Clunk();
        if (!text || !text->starts_with("+Errors ")) continue;
        std::string body;
        if (auto b =
                t_->root.WalkOpen(std::to_string(id) + "/body", p9::OREAD)) {
          for (;;) {
            auto r = b->Read(8000);
            if (!r || r->empty()) break;
            body += *r;
          }
          (void)b->Clunk();
        }
        if (auto c =
                t_->root.WalkOpen(std::to_string(id) + "/ctl", p9::OWRITE)) {
          (void)c->Write("delete\n");
          (void)c->Clunk();
        }
        return Show(body);
      }
      return "none";
    }
    if (s.what == "disk") {
      if (s.arg == "?") {
        std::ifstream in(f_, std::ios::binary);
        if (!in) return "no file";
        std::stringstream ss;
        ss << in.rdbuf();
        return Show(ss.str());
      }
      if (s.arg == "-") return stdfs::remove(f_) ? "removed" : "absent";
      std::string tmp = f_ + ".new";
      std::ofstream(tmp, std::ios::binary) << Bytes(s.arg);
      stdfs::rename(tmp, f_);
      return "replaced";
    }
    if (s.what == "move") {
      std::error_code ec;
      stdfs::rename(f_, f2_, ec);
      return ec ? "error: " + ec.message() : "moved";
    }
    if (s.what == "disk2") {
      if (s.arg == "?") {
        std::ifstream in(f2_, std::ios::binary);
        if (!in) return "no file";
        std::stringstream ss;
        ss << in.rdbuf();
        return Show(ss.str());
      }
      std::ofstream(f2_ + ".new", std::ios::binary) << s.arg;
      stdfs::rename(f2_ + ".new", f2_);
      return "replaced";
    }
    if (s.what == "exists") {
      return stdfs::exists(Path(s.arg)) ? "yes" : "no";
    }
    if (s.what == "log") {
      // Acme logs after it has acted; give it a moment to say more.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::string out;
      for (auto& l : t_->log.Take()) {
        // Focus follows the pointer, which no step moves.
        if (!l.starts_with(id_ + " ") || l.starts_with(id_ + " focus ")) {
          continue;
        }
        out += Show("W" + l.substr(id_.size()));
      }
      return out.empty() ? "(none)" : out;
    }
    if (s.what == "errors") {
      std::string out;
      for (auto& w : t_->take_warnings(std::atoi(id_.c_str()))) {
        out += w.substr(0, w.find('\n')) + ";";
      }
      return out.empty() ? "(none)" : Show(out);
    }
    if (s.what == "close") {
      for (auto& [name, f] : open_) (void)f.Clunk();
      open_.clear();
      return "closed";
    }
    if (s.what == "read") {
      auto f = File(s.arg == "ctl" ? "ctl" : s.arg);
      if (!f) return Failure(f.error(), t_->sock);
      (*f)->set_offset(0);
      std::string all;
      for (;;) {
        auto r = (*f)->Read(8000);
        if (!r) return Failure(r.error(), t_->sock);
        if (r->empty()) break;
        all += *r;
      }
      if (s.arg == "ctl") {
        std::istringstream in(all);
        std::string id, tag, body, dir, dirty;
        in >> id >> tag >> body >> dir >> dirty;
        return "body " + body + " dirty " + dirty;
      }
      if (s.arg == "addr") {
        std::istringstream in(all);
        int q0 = -1, q1 = -1;
        in >> q0 >> q1;
        return fmt::format("{} {}", q0, q1);
      }
      return Show(all);
    }
    auto f = File(s.what);
    if (!f) return Failure(f.error(), t_->sock);
    std::string data = s.what == "ctl" ? Path(s.arg) : Bytes(s.arg);
    auto r = (*f)->Write(data);
    return r ? "ok" : Failure(r.error(), t_->sock);
  }

  Target* t_;
  std::string id_, f_, f2_;
  std::map<std::string, p9::Fid> open_;
  std::unique_ptr<Raw> raw_;
  size_t before_count_ = 0;
};

class Differential : public RealAcmeTest {};

TEST_F(Differential, TheTestServerAnswersAsAcmeDoes) {
  Target real{"acme", p9_->root() + "/diff-acme", {}, {}, {}, {}, {}};
  Target fake{"test server", p9_->root() + "/diff-fake", {}, {}, {}, {}, {}};
  stdfs::create_directories(real.dir);
  stdfs::create_directories(fake.dir);
  const std::string fake_ns = p9_->root() + "/diff-ns";
  std::map<int, size_t> seen;  // warnings of each window taken so far
  auto server = std::make_unique<testing::FakeAcme>();
  ASSERT_TRUE(server->Start(fake_ns).has_value());
  real.sock = p9_->acme_ns() + "/acme";
  fake.sock = server->SocketPath();
  auto dial = [](const std::string& path) -> Result<p9::Fid> {
    auto conn = p9::Conn::Dial(path);
    if (!conn) return Fail(conn.error());
    if (auto r = (*conn)->Version(8192); !r) return Fail(r.error());
    return (*conn)->Attach(p9::UserName(), "");
  };
  auto connect = [&](Target* t) -> Result<> {
    auto root = dial(t->sock);
    if (!root) return Fail(root.error());
    t->root = std::move(*root);
    auto log_root = dial(t->sock);
    if (!log_root) return Fail(log_root.error());
    t->log.Start(std::move(*log_root));
    return {};
  };
  real.restart = [&]() -> Result<> {
    real.log.Stop();
    if (real.root.valid()) real.root.conn()->Close();
    if (auto r = p9_->RestartAcme(); !r) return r;
    return connect(&real);
  };
  fake.restart = [&]() -> Result<> {
    fake.log.Stop();
    if (fake.root.valid()) fake.root.conn()->Close();
    server->Stop();
    server = std::make_unique<testing::FakeAcme>();
    seen.clear();  // the new server numbers its windows from 1 again
    if (auto r = server->Start(fake_ns); !r) return r;
    return connect(&fake);
  };
  // The log readers end on every way out of the test.
  struct StopLogs {
    Target &a, &b;
    ~StopLogs() {
      a.log.Stop();
      b.log.Stop();
    }
  } stop_logs{real, fake};
  for (Target* t : {&real, &fake}) {
    auto r = connect(t);
    ASSERT_TRUE(r.has_value()) << t->label << ": " << r.error().message();
  }

  // Acme shows warnings in its +Errors window: taken, then cleared.
  real.take_warnings = [&](int) {
    std::vector<std::string> out;
    std::string text = p9_->Errors();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '\t') out.push_back(line);
    }
    for (auto& w : p9_->Windows()) {
      if (w.name.ends_with("+Errors")) {
        (void)p9_->Write(std::to_string(w.id) + "/ctl", "delete\n");
      }
    }
    return out;
  };
  fake.take_warnings = [&](int id) {
    auto all = server->Warnings(id).value_or(std::vector<std::string>{});
    std::vector<std::string> out(all.begin() + std::min(seen[id], all.size()),
                                 all.end());
    seen[id] = all.size();
    return out;
  };

  // REALACME_ONLY=TEXT runs only the operations whose name holds TEXT.
  const char* only = std::getenv("REALACME_ONLY");
  int n = 0;
  for (const Operation& op : Table()) {
    if (only && op.name.find(only) == std::string::npos) continue;
    auto a = Runner(&real).Run(op, n);
    auto b = Runner(&fake).Run(op, n);
    ++n;
    // Each operation starts on a server that answers.
    for (Target* t : {&real, &fake}) {
      if (op.restart || !Answers(t->sock)) {
        auto r = t->restart();
        ASSERT_TRUE(r.has_value()) << op.name << ": restarting " << t->label
                                   << ": " << r.error().message();
      }
    }
    if (std::getenv("REALACME_SHOW")) {
      for (auto& l : a)
        std::fprintf(stderr, "%s: %s\n", op.name.c_str(), l.c_str());
    }
    bool accepted = false;
    for (auto& acc : AcceptedDifferences())
      accepted |= acc.operation == op.name;
    if (accepted) continue;
    std::string diff;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      std::string x = i < a.size() ? a[i] : "(nothing)";
      std::string y = i < b.size() ? b[i] : "(nothing)";
      if (x != y)
        diff += "  acme:        " + x + "\n  test server: " + y + "\n";
    }
    EXPECT_TRUE(diff.empty()) << op.name << ":\n" << diff;
  }
  server->Stop();
}

// The parts of the session that the table cannot hold: the version and
// the attach.
TEST_F(Differential, VersionAndAttach) {
  testing::FakeAcme server;
  ASSERT_TRUE(server.Start(p9_->root() + "/diff-ns2").has_value());
  for (std::string sock : {p9_->acme_ns() + "/acme", server.SocketPath()}) {
    SCOPED_TRACE(sock);
    for (uint32_t ask : {131072u, 8192u, 4096u}) {
      auto conn = p9::Conn::Dial(sock);
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE((*conn)->Version(ask).has_value());
      EXPECT_EQ((*conn)->msize(), std::min(ask, 8192u)) << ask;
    }
    for (std::string user :
         {std::string(""), std::string("glenda-x"), p9::UserName()}) {
      auto conn = p9::Conn::Dial(sock);
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE((*conn)->Version(8192).has_value());
      auto root = (*conn)->Attach(user, "");
      if (user == p9::UserName()) {
        EXPECT_TRUE(root.has_value());
      } else {
        ASSERT_FALSE(root.has_value()) << user;
        EXPECT_EQ(root.error().message(), "permission denied");
      }
    }
  }
  server.Stop();
}

}  // namespace
}  // namespace tavelo::realacme
