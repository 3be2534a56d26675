// Windows, their files, their events and the process's list of named
// windows.
#include <algorithm>
#include <charconv>
#include <map>

#include "acme/acme.h"
#include "acme/parse.h"
#include "acme/service.h"
#include "base/unicode.h"

namespace tavelo::acme {

namespace {

// What Acme answers once a window is deleted: a read of its event file
// that waited then, and every later request on its files.
constexpr std::string_view kShutDown = "window shut down";
constexpr std::string_view kDeleted = "deleted window";

// One open file of a window. The fid is clunked when the last user lets
// go of it, so closing the window's files while another thread still
// waits in a read of one of them does not pull the fid from under it.
struct OpenFile {
  p9::Fid fid;
  // For the event file: bytes read but not yet decoded, used under
  // read_mu, which one ReadEvent holds for the whole of its wait; and the
  // text of the tag write up to whose report events are dropped.
  std::mutex read_mu;
  std::string buf;
  std::optional<std::string> drop_until;

  explicit OpenFile(p9::Fid f) : fid(std::move(f)) {}
  ~OpenFile() {
    if (fid.valid()) (void)fid.Clunk();
  }
};

bool IsWindowFile(std::string_view name) {
  static constexpr std::string_view kFiles[] = {"addr", "body",  "ctl",
                                                "data", "event", "tag"};
  return std::find(std::begin(kFiles), std::end(kFiles), name) !=
         std::end(kFiles);
}

// The windows this process opened and named, shared by all threads.
struct Registry {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Win>, std::string>> wins;
};

Registry& GlobalRegistry() {
  static Registry* r = new Registry;
  return *r;
}

void Remember(std::shared_ptr<Win> w, std::string_view name) {
  Registry& r = GlobalRegistry();
  std::lock_guard lock(r.mu);
  for (auto& [win, n] : r.wins) {
    if (win == w) {
      n = std::string(name);
      return;
    }
  }
  r.wins.emplace_back(std::move(w), std::string(name));
}

void Forget(const Win* w) {
  std::vector<std::shared_ptr<Win>> gone;  // released after the unlock
  Registry& r = GlobalRegistry();
  std::lock_guard lock(r.mu);
  for (auto it = r.wins.begin(); it != r.wins.end();) {
    if (it->first.get() == w) {
      gone.push_back(std::move(it->first));
      it = r.wins.erase(it);
    } else {
      ++it;
    }
  }
}

// A failure that says the window is gone also takes it off the list of
// named windows.
Error Noted(const Win* w, Error err) {
  if (err.message() == kDeleted || err.message() == kShutDown) Forget(w);
  return err;
}

}  // namespace

struct Win::Files {
  std::mutex mu;  // guards open
  std::map<std::string, std::shared_ptr<OpenFile>, std::less<>> open;

  // The named file of window id, opened on first use.
  Result<std::shared_ptr<OpenFile>> Get(int id, std::string_view name) {
    if (!IsWindowFile(name)) {
      return Fail("unknown window file {}", Quote(name));
    }
    std::lock_guard lock(mu);
    if (auto it = open.find(name); it != open.end()) return it->second;
    auto f = OpenAcmeFile(fmt::format("{}/{}", id, name), p9::ORDWR);
    if (!f) return Fail(f.error());
    auto file = std::make_shared<OpenFile>(std::move(*f));
    open.emplace(std::string(name), file);
    return file;
  }
};

Win::Win(int id) : id_(id), files_(std::make_unique<Files>()) {}

Win::~Win() { CloseFiles(); }

Result<std::shared_ptr<Win>> Win::New() {
  auto ctl = OpenAcmeFile("new/ctl", p9::ORDWR);
  if (!ctl) return Fail(ctl.error());
  auto file = std::make_shared<OpenFile>(std::move(*ctl));
  auto text = ReadAt(file->fid, 0, 8192);
  if (!text) return Fail(text.error());
  std::vector<std::string> fields = unicode::Fields(*text);
  int id = 0;
  if (fields.empty()) return Fail("malformed acme ctl text {}", Quote(*text));
  const std::string& f0 = fields[0];
  auto [p, ec] = std::from_chars(f0.data(), f0.data() + f0.size(), id);
  if (ec != std::errc() || p != f0.data() + f0.size()) {
    return Fail("malformed acme ctl text {}", Quote(*text));
  }
  std::shared_ptr<Win> w(new Win(id));
  w->files_->open.emplace("ctl", std::move(file));
  return w;
}

Result<std::shared_ptr<Win>> Win::Open(int id) {
  auto ctl = OpenAcmeFile(fmt::format("{}/ctl", id), p9::ORDWR);
  if (!ctl) return Fail(ctl.error());
  std::shared_ptr<Win> w(new Win(id));
  w->files_->open.emplace("ctl", std::make_shared<OpenFile>(std::move(*ctl)));
  return w;
}

Result<> Win::Write(std::string_view file, std::string_view data) {
  auto f = files_->Get(id_, file);
  if (!f) return Fail(Noted(this, f.error()));
  auto r = WriteAll((*f)->fid, data);
  if (!r) return Fail(Noted(this, r.error()));
  return {};
}

Result<size_t> Win::IoUnit(std::string_view file) {
  auto f = files_->Get(id_, file);
  if (!f) return Fail(Noted(this, f.error()));
  return static_cast<size_t>((*f)->fid.conn()->IoUnit());
}

Result<std::string> Win::ReadAll(std::string_view file) {
  if (file == "event") return Fail("event is read with ReadEvent");
  auto f = files_->Get(id_, file);
  if (!f) return Fail(Noted(this, f.error()));
  auto r = ReadWhole((*f)->fid);
  if (!r) return Fail(Noted(this, r.error()));
  return std::move(*r);
}

Result<> Win::Ctl(std::string_view msg) {
  // Acme takes a message by its name's prefix. Its lock is not recursive
  // (a second lock wedges the window for good) and an unlock without a
  // lock aborts it, so neither is ever sent.
  for (std::string_view rest = msg; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (line.starts_with("lock") || line.starts_with("unlock")) {
      return Fail("refused to send {} to acme", Quote(line));
    }
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  std::string line(msg);
  line += '\n';
  if (auto r = Write("ctl", line); !r) return r;
  if (msg == "delete") Forget(this);
  return {};
}

Result<> Win::Name(std::string_view name) {
  if (auto r = Ctl(fmt::format("name {}", name)); !r) return r;
  Remember(shared_from_this(), name);
  return {};
}

Result<> Win::Rename(std::string_view name) {
  return Ctl(fmt::format("name {}", name));
}

Result<bool> Win::Modified() {
  auto f = files_->Get(id_, "ctl");
  if (!f) return Fail(Noted(this, f.error()));
  auto text = ReadAt((*f)->fid, 0, 8192);
  if (!text) return Fail(Noted(this, text.error()));
  // id, tag length, body length, directory flag, modified flag, ...
  std::vector<std::string> fields = unicode::Fields(*text);
  if (fields.size() < 5 || (fields[4] != "0" && fields[4] != "1")) {
    return Fail("malformed acme ctl text {}", Quote(*text));
  }
  return fields[4] == "1";
}

Result<> Win::Reread() { return Ctl("get"); }

Result<> Win::Addr(std::string_view addr) {
  // No character has a negative offset.
  if (addr.find("#-") != std::string_view::npos) {
    return Fail("negative address {}", Quote(addr));
  }
  return Write("addr", addr);
}

Result<std::pair<int, int>> Win::ReadAddr() {
  auto f = files_->Get(id_, "addr");
  if (!f) return Fail(Noted(this, f.error()));
  auto text = ReadAt((*f)->fid, 0, 8192);
  if (!text) return Fail(Noted(this, text.error()));
  std::vector<std::string> fields = unicode::Fields(*text);
  int q[2] = {0, 0};
  bool ok = fields.size() == 2;
  for (size_t i = 0; ok && i < 2; ++i) {
    const std::string& s = fields[i];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), q[i]);
    ok = ec == std::errc() && p == s.data() + s.size();
  }
  if (!ok) return Fail("malformed acme address {}", Quote(*text));
  return std::pair{q[0], q[1]};
}

Result<> Win::WriteTagPastQueuedEvents(std::string_view words) {
  size_t chars = 0;
  for (unsigned char b : words) chars += (b & 0xC0) != 0x80;
  if (chars == 0 || chars > 256) {
    return Fail("tag words of {} bytes cannot mark the event stream",
                words.size());
  }
  auto f = files_->Get(id_, "event");
  if (!f) return Fail(Noted(this, f.error()));
  {
    std::lock_guard lock((*f)->read_mu);
    (*f)->drop_until = std::string(words);
  }
  if (auto r = Write("tag", words); !r) {
    std::lock_guard lock((*f)->read_mu);
    (*f)->drop_until.reset();
    return r;
  }
  return {};
}

Result<Event> Win::ReadEvent() {
  for (;;) {
    auto e = ReadOneEvent();
    if (!e) return e;
    auto f = files_->Get(id_, "event");
    if (!f) return Fail(Noted(this, f.error()));
    std::lock_guard lock((*f)->read_mu);
    std::optional<std::string>& until = (*f)->drop_until;
    if (!until) return e;
    // Queued before the tag write, or its own report: dropped.
    if (e->c1 == 'E' && e->c2 == 'i' && e->text == *until) until.reset();
  }
}

Result<Event> Win::ReadOneEvent() {
  auto f = files_->Get(id_, "event");
  if (!f) return Fail(Noted(this, f.error()));
  OpenFile& file = **f;
  std::lock_guard lock(file.read_mu);
  std::string& buf = file.buf;

  auto next = [&]() -> Result<EventMessage> {
    for (;;) {
      EventMessage m;
      auto used = DecodeEventMessage(buf, &m);
      if (!used) return Fail(used.error());
      if (*used > 0) {
        buf.erase(0, *used);
        return m;
      }
      auto data = ReadAt(file.fid, 0, 8192);
      if (!data) return Fail(data.error());
      if (data->empty()) return Fail(Error::EndOfFile());
      buf += *data;
    }
  };

  auto m = next();
  if (!m) return Fail(Noted(this, m.error()));
  Event e;
  e.c1 = m->c1;
  e.c2 = m->c2;
  e.q0 = e.orig_q0 = m->q0;
  e.q1 = e.orig_q1 = m->q1;
  e.flag = m->flag;
  e.text = std::move(m->text);
  if (HasExpansion(*m)) {
    auto x = next();
    if (!x) return Fail(Noted(this, x.error()));
    e.q0 = x->q0;
    e.q1 = x->q1;
    e.text = std::move(x->text);
  }
  if (HasChordedArg(*m)) {
    auto arg = next();
    if (!arg) return Fail(Noted(this, arg.error()));
    auto loc = next();
    if (!loc) return Fail(Noted(this, loc.error()));
    e.arg = std::move(arg->text);
    e.loc = std::move(loc->text);
  }
  return e;
}

Result<> Win::WriteEvent(const Event& e) {
  return Write("event", EncodeWriteBack(e));
}

void Win::CloseFiles() {
  Forget(this);
  std::map<std::string, std::shared_ptr<OpenFile>, std::less<>> open;
  {
    std::lock_guard lock(files_->mu);
    open.swap(files_->open);
  }
  // Dropping the references clunks each file (or leaves that to a thread
  // still reading it).
}

void RenameRemembered(std::string_view old_name, std::string_view new_name) {
  Registry& r = GlobalRegistry();
  std::lock_guard lock(r.mu);
  for (auto& [win, n] : r.wins) {
    if (n == old_name) n = std::string(new_name);
  }
}

std::shared_ptr<Win> Show(std::string_view name) {
  std::vector<std::shared_ptr<Win>> candidates;
  {
    Registry& r = GlobalRegistry();
    std::lock_guard lock(r.mu);
    for (auto it = r.wins.rbegin(); it != r.wins.rend(); ++it) {
      if (it->second == name) candidates.push_back(it->first);
    }
  }
  for (auto& w : candidates) {
    if (w->Ctl("show")) return w;
    Forget(w.get());
  }
  return nullptr;
}

}  // namespace tavelo::acme

namespace tavelo::acme {

namespace {

// Characters of line that its address matches, at most: Acme's regular
// expressions hold about a thousand instructions.
constexpr int kMatchedChars = 200;

bool IsRegexpSpecial(char c) {
  return std::string_view("\\/^$.*+?()[]|").find(c) != std::string_view::npos;
}

}  // namespace

std::string LineAddress(int q, std::string_view line, LinePart part) {
  std::string pattern;
  int chars = 0;
  bool whole = true;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      if (chars == kMatchedChars) {
        whole = false;
        break;
      }
      ++chars;
    }
    if (c == '\n') {
      pattern += "\\n";
    } else {
      if (IsRegexpSpecial(c)) pattern.push_back('\\');
      pattern.push_back(c);
    }
  }
  std::string addr = fmt::format("#{}/^{}/", q, pattern);
  if (whole) {
    if (part == LinePart::kStart) addr += "-#0";
    if (part == LinePart::kEnd) addr += "+#0";
    return addr;
  }
  int len = 0;
  for (char c : line) len += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  switch (part) {
    case LinePart::kWhole:
      return fmt::format("{}-#0;+#{}", addr, len);
    case LinePart::kStart:
      return addr + "-#0";
    case LinePart::kEnd:
      return fmt::format("{}-#0+#{}", addr, len);
  }
  return addr;
}

}  // namespace tavelo::acme
