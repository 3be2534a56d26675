// One table of operations on Acme's files, run against the real Acme and
// against the test server; any difference in what they answer, or in what
// they leave on disk or in the log, fails unless the table of accepted
// differences lists it with its reason.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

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
struct Step {
  std::string what, arg;
};

struct Operation {
  std::string name;
  std::vector<Step> steps;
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
  };
  return kTable;
}

struct Accepted {
  std::string operation, reason;
};

// Differences that are allowed, each with its reason. Keep it short: the
// test server may be stricter than Acme, never more forgiving.
const std::vector<Accepted>& AcceptedDifferences() {
  static const std::vector<Accepted> kAccepted = {};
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
};

class Runner {
 public:
  Runner(Target* t) : t_(t) {}

  std::vector<std::string> Run(const Operation& op, int n) {
    f_ = t_->dir + "/op" + std::to_string(n) + ".txt";
    f2_ = t_->dir + "/op" + std::to_string(n) + "-2.txt";
    std::vector<std::string> out;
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
      out.push_back(s.what + " " + Show(Norm(s.arg)) + " -> " + Norm(Do(s)));
    }
    for (auto& [name, f] : open_) (void)f.Clunk();
    open_.clear();
    if (auto f = t_->root.WalkOpen(id_ + "/ctl", p9::OWRITE)) {
      (void)f->Write("delete\n");
      (void)f->Clunk();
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
      std::ofstream(tmp, std::ios::binary) << s.arg;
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
      if (!f) return "error: " + f.error().message();
      (*f)->set_offset(0);
      std::string all;
      for (;;) {
        auto r = (*f)->Read(8000);
        if (!r) return "error: " + r.error().message();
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
    if (!f) return "error: " + f.error().message();
    std::string data = s.what == "ctl" ? Path(s.arg) : s.arg;
    auto r = (*f)->Write(data);
    return r ? "ok" : "error: " + r.error().message();
  }

  Target* t_;
  std::string id_, f_, f2_;
  std::map<std::string, p9::Fid> open_;
};

class Differential : public RealAcmeTest {};

TEST_F(Differential, TheTestServerAnswersAsAcmeDoes) {
  Target real{"acme", p9_->root() + "/diff-acme", {}, {}, {}};
  Target fake{"test server", p9_->root() + "/diff-fake", {}, {}, {}};
  stdfs::create_directories(real.dir);
  stdfs::create_directories(fake.dir);
  testing::FakeAcme server;
  ASSERT_TRUE(server.Start(p9_->root() + "/diff-ns").has_value());
  auto dial = [](const std::string& path) -> Result<p9::Fid> {
    auto conn = p9::Conn::Dial(path);
    if (!conn) return Fail(conn.error());
    if (auto r = (*conn)->Version(8192); !r) return Fail(r.error());
    return (*conn)->Attach(p9::UserName(), "");
  };
  for (Target* t : {&real, &fake}) {
    std::string sock =
        t == &real ? p9_->acme_ns() + "/acme" : server.SocketPath();
    auto root = dial(sock);
    ASSERT_TRUE(root.has_value()) << root.error().message();
    t->root = std::move(*root);
    auto log_root = dial(sock);
    ASSERT_TRUE(log_root.has_value());
    t->log.Start(std::move(*log_root));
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
  std::map<int, size_t> seen;
  fake.take_warnings = [&](int id) {
    auto all = server.Warnings(id).value_or(std::vector<std::string>{});
    std::vector<std::string> out(all.begin() + std::min(seen[id], all.size()),
                                 all.end());
    seen[id] = all.size();
    return out;
  };

  int n = 0;
  for (const Operation& op : Table()) {
    auto a = Runner(&real).Run(op, n);
    auto b = Runner(&fake).Run(op, n);
    ++n;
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
    if (std::getenv("REALACME_SHOW")) {
      for (auto& l : a)
        std::fprintf(stderr, "%s: %s\n", op.name.c_str(), l.c_str());
    }
  }
  real.log.Stop();
  fake.log.Stop();
  server.Stop();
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
