// The 9P decoder: a message that decodes encodes back to the same bytes, a
// stat record that decodes encodes back to the bytes it used, and a stream
// reader never returns a message above its size limit.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "9p/fcall.h"
#include "harness.h"

namespace tavelo::fuzz {
namespace {

constexpr uint32_t kLimit = 8192;

void CheckStat(const p9::Fcall& f) {
  if (f.type != p9::Rstat && f.type != p9::Twstat) return;
  size_t used = 0;
  auto d = p9::DecodeDir(f.stat, &used);
  if (!d) return;
  Check(used <= f.stat.size(), "stat record used more bytes than it has");
  Check(p9::EncodeDir(*d) == f.stat.substr(0, used),
        "stat record does not encode back to its bytes");
}

// Reads messages from a memory file holding input until the first error;
// each one must be the next bytes of input and fit the limit.
template <typename Next>
void CheckStream(std::string_view input, Next next) {
  size_t off = 0;
  for (;;) {
    auto m = next();
    if (!m) return;
    std::string enc = p9::Encode(*m);
    Check(enc.size() <= kLimit, "stream reader returned an oversized message");
    Check(input.substr(off, enc.size()) == enc,
          "stream message does not encode back to its bytes");
    off += enc.size();
    CheckStat(*m);
  }
}

int MemoryFile(std::string_view data) {
  int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  Check(fd >= 0, "memfd_create");
  Check(::write(fd, data.data(), data.size()) ==
            static_cast<ssize_t>(data.size()),
        "write memory file");
  Check(::lseek(fd, 0, SEEK_SET) == 0, "lseek memory file");
  return fd;
}

}  // namespace

void FuzzOne(std::string_view input) {
  if (auto f = p9::Decode(input)) {
    Check(p9::Encode(*f) == input, "message does not encode back to its bytes");
    CheckStat(*f);
  }
  int fd = MemoryFile(input);
  p9::FcallReader reader(fd, kLimit);
  CheckStream(input, [&] { return reader.Next(); });
  ::close(fd);
  fd = MemoryFile(input);
  CheckStream(input, [&] { return p9::ReadFcall(fd, kLimit); });
  ::close(fd);
}

}  // namespace tavelo::fuzz
