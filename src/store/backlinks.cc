#include "store/backlinks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/file.h"
#include "base/path.h"

namespace tavelo::store {

namespace {

// Bytes read from a file at a time: a note of any size costs this much.
constexpr size_t kChunk = 64 * 1024;
// Below this many files one thread is faster than starting several.
constexpr size_t kFilesPerThread = 256;
constexpr unsigned kMaxThreads = 4;

bool Searched(std::string_view name) {
  return name.ends_with(".md") || name.ends_with(".org") ||
         name.ends_with(".txt");
}

// The searched files below root, as paths relative to it: a walk that
// descends real directories only, takes a link as the file it names and
// skips what it cannot read.
std::vector<std::string> Candidates(const std::string& root) {
  std::vector<std::string> files;
  file::WalkOptions options;
  options.follow_links = true;
  file::WalkTree(root, options, [&](const file::WalkEntry& e) {
    if (e.regular && Searched(e.name)) files.emplace_back(e.rel);
  });
  return files;
}

// Whether the regular file at path contains needle. The file is read in
// chunks; the last needle.size() - 1 bytes of each chunk are kept in front
// of the next, so a link across a chunk boundary is found. Anything that
// is not a regular file, or cannot be opened or read, does not contain it.
bool Contains(const std::string& path, std::string_view needle, char* buf) {
  // O_NONBLOCK: opening a FIFO that took a note's name must not wait for
  // a writer; it is then refused as not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct ::stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const size_t keep = needle.size() - 1;
  size_t held = 0;  // bytes at the front of buf carried from the last chunk
  uint64_t total = 0;
  bool found = false;
  for (;;) {
    ssize_t n = ::read(fd, buf + held, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    const size_t have = held + static_cast<size_t>(n);
    if (::memmem(buf, have, needle.data(), needle.size()) != nullptr) {
      found = true;
      break;
    }
    total += static_cast<uint64_t>(n);
    // A short read that reaches the size the file had when opened is its
    // end; this saves the read that would return nothing.
    if (static_cast<size_t>(n) < kChunk &&
        total >= static_cast<uint64_t>(st.st_size)) {
      break;
    }
    held = std::min(keep, have);
    std::memmove(buf, buf + have - held, held);
  }
  ::close(fd);
  return found;
}

}  // namespace

std::vector<std::string> FilesLinkingTo(std::string_view target_id,
                                        const std::string& dir) {
  const std::string needle = "tavelo:" + std::string(target_id);
  const std::vector<std::string> files = Candidates(dir);
  std::vector<char> hit(files.size(), 0);

  std::atomic<size_t> next{0};
  auto work = [&] {
    std::unique_ptr<char[]> buf(new char[kChunk + needle.size()]);
    for (;;) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size()) return;
      hit[i] = Contains(dir + "/" + files[i], needle, buf.get());
    }
  };
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<size_t>(
      {threads, kMaxThreads, files.size() / kFilesPerThread + 1});
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads now: the others share the work
    }
  }
  work();
  for (std::thread& t : helpers) t.join();

  std::vector<std::string> found;
  for (size_t i = 0; i < files.size(); ++i) {
    if (hit[i]) found.push_back(files[i]);
  }
  std::sort(found.begin(), found.end());
  return found;
}

note::Results FindBacklinks(const std::string& target_id,
                            const std::string& tavelo_dir,
                            const note::Results& all_notes) {
  std::vector<std::string> ids;
  for (const std::string& rel : FilesLinkingTo(target_id, tavelo_dir)) {
    ids.push_back(note::ParseFilename(path::Join(tavelo_dir, rel)).identifier);
  }
  // The first record of each identifier wanted, in one pass over the list.
  std::unordered_map<std::string_view, std::shared_ptr<note::Metadata>> first;
  for (const std::string& id : ids) {
    if (!id.empty()) first.emplace(id, nullptr);
  }
  size_t missing = first.size();
  for (const auto& note : all_notes) {
    if (missing == 0) break;
    if (!note) continue;
    auto it = first.find(note->identifier);
    if (it != first.end() && it->second == nullptr) {
      it->second = note;
      --missing;
    }
  }
  note::Results found;
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    if (const auto& note = first[id]) found.push_back(note);
  }
  return found;
}

}  // namespace tavelo::store
