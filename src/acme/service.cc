#include "acme/service.h"

#include <mutex>
#include <optional>

#include "9p/namespace.h"

namespace tavelo::acme {

namespace {

struct Service {
  std::mutex mu;  // guards the fields below
  bool dialled = false;
  std::optional<Error> failure;
  std::shared_ptr<p9::Conn> conn;
  p9::Fid root;

  std::mutex walk_mu;  // the root fid is walked by one thread at a time
};

// Never destroyed: threads that outlive main may still use it.
Service& GlobalService() {
  static Service* s = new Service;
  return *s;
}

Result<> Dial(Service& s) {
  std::string path = p9::Namespace() + "/acme";
  auto conn = p9::Conn::Dial(path);
  if (!conn) return Fail(conn.error());
  if (auto r = (*conn)->Version(); !r) {
    (*conn)->Close();
    return Fail(r.error());
  }
  // Acme accepts only its own user name, which it takes from the password
  // file, whatever USER says.
  auto root = (*conn)->Attach(p9::UserName(), "");
  if (!root) {
    (*conn)->Close();
    return Fail(root.error());
  }
  s.conn = std::move(*conn);
  s.root = std::move(*root);
  return {};
}

Result<Service*> Connected() {
  Service& s = GlobalService();
  std::lock_guard lock(s.mu);
  if (!s.dialled) {
    s.dialled = true;
    if (auto r = Dial(s); !r) s.failure = r.error();
  }
  if (s.failure) return Fail(*s.failure);
  return &s;
}

}  // namespace

Result<p9::Fid> OpenAcmeFile(std::string_view path, uint8_t mode) {
  auto s = Connected();
  if (!s) return Fail(s.error());
  Result<p9::Fid> f;
  {
    std::lock_guard lock((*s)->walk_mu);
    f = (*s)->root.Walk(path);
  }
  if (!f) return f;
  if (auto r = f->Open(mode); !r) {
    (void)f->Clunk();
    return Fail(r.error());
  }
  return f;
}

Result<std::string> ReadAt(const p9::Fid& f, uint64_t offset, uint32_t count) {
  if (!f.valid()) return Fail("read of a closed acme file");
  p9::Fcall t;
  t.type = p9::Tread;
  t.fid = f.number();
  t.offset = offset;
  t.count = std::min(count, f.conn()->IoUnit());
  auto r = f.conn()->Rpc(std::move(t));
  if (!r) return Fail(r.error());
  return std::move(r->data);
}

Result<std::string> ReadWhole(const p9::Fid& f) {
  std::string out;
  for (;;) {
    auto r = ReadAt(f, out.size(), 8192);
    if (!r) return Fail(r.error());
    if (r->empty()) return out;
    out += *r;
  }
}

Result<> WriteAll(const p9::Fid& f, std::string_view data) {
  if (!f.valid()) return Fail("write of a closed acme file");
  const size_t unit = f.conn()->IoUnit();
  uint64_t offset = 0;
  do {
    size_t n = std::min(unit, data.size());
    if (n < data.size()) {
      // Back up to the start of a character split by the cut, if any.
      size_t j = n;
      while (j > 0 && n - j < 3 &&
             (static_cast<unsigned char>(data[j]) & 0xC0) == 0x80) {
        --j;
      }
      if (j > 0 && (static_cast<unsigned char>(data[j]) & 0xC0) != 0x80) n = j;
    }
    p9::Fcall t;
    t.type = p9::Twrite;
    t.fid = f.number();
    t.offset = offset;
    t.data = std::string(data.substr(0, n));
    auto r = f.conn()->Rpc(std::move(t));
    if (!r) return Fail(r.error());
    offset += n;
    data.remove_prefix(n);
  } while (!data.empty());
  return {};
}

}  // namespace tavelo::acme
