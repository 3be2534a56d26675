// The file tree: walk, open, stat, wstat and read, the stat records of its
// nodes and the directory listings.

#include <algorithm>
#include <mutex>

#include "base/path.h"
#include "service/server.h"

namespace tavelo::service {
namespace {

constexpr uint32_t kDirMode = p9::DMDIR | 0555;

p9::Dir DirEntry(std::string name, uint64_t qid_path, bool is_dir,
                 uint32_t mode, uint64_t length) {
  p9::Dir d;
  d.qid = p9::Qid{is_dir ? p9::QTDIR : p9::QTFILE, 0, qid_path};
  d.mode = mode;
  d.length = length;
  d.name = std::move(name);
  d.uid = d.gid = d.muid = "tavelo";
  return d;
}

// The bytes of a stat record of these fields minus its name.
size_t RecordSizeWithoutName() {
  static const size_t size =
      p9::EncodeDir(DirEntry("", 0, true, kDirMode, 0)).size();
  return size;
}

// The permissions of the files of a note, in kFileNames order.
constexpr uint32_t kNoteFileModes[] = {0644, 0644, 0644, 0644,
                                       0200, 0444, 0444};

// The mode of a node, the same in a stat and in its directory's listing.
uint32_t ModeOf(std::string_view path, const p9::Qid& qid) {
  if (qid.type & p9::QTDIR) return kDirMode;
  if (path == "/new") return 0222;
  if (path == "/ctl") return 0200;
  if (path == "/index" || path == "/dir") return 0444;
  if (path == "/search") return 0666;
  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() == 3 && parts[0] == "n") {
    auto f = std::find(std::begin(kFileNames), std::end(kFileNames), parts[2]);
    if (f != std::end(kFileNames)) {
      return kNoteFileModes[f - std::begin(kFileNames)];
    }
  }
  return 0444;
}

// Whether d asks for nothing but a length of 0: every other field holds
// the "don't touch" value (all bits set, or an empty string).
bool OnlyTruncates(const p9::Dir& d) {
  return d.length == 0 && d.type == 0xFFFF && d.dev == ~uint32_t{0} &&
         d.qid.type == 0xFF && d.qid.version == ~uint32_t{0} &&
         d.qid.path == ~uint64_t{0} && d.mode == ~uint32_t{0} &&
         d.atime == ~uint32_t{0} && d.mtime == ~uint32_t{0} && d.name.empty() &&
         d.uid.empty() && d.gid.empty() && d.muid.empty();
}

uint64_t NoteFileQid(int64_t position, size_t file_position) {
  return static_cast<uint64_t>(1000001 + 100 * position +
                               static_cast<int64_t>(file_position));
}

// The size of the stat record that starts at at in records.
size_t RecordAt(std::string_view records, size_t at) {
  if (records.size() - at < 2) return records.size() - at;
  size_t n = static_cast<unsigned char>(records[at]) |
             static_cast<size_t>(static_cast<unsigned char>(records[at + 1]))
                 << 8;
  return std::min(n + 2, records.size() - at);
}

// Where the record that holds offset ends: offset itself when a record
// starts there. Found by walking from the start, which only a reader that
// does not continue where its last read ended needs.
size_t NextRecord(std::string_view records, uint64_t offset) {
  size_t at = 0;
  while (at < records.size() && at < offset) at += RecordAt(records, at);
  return at;
}

// Whole records from the record boundary at on, as many as fit in count.
std::string RecordsFrom(std::string_view records, size_t at, uint32_t count) {
  size_t end = at;
  while (end < records.size()) {
    size_t n = RecordAt(records, end);
    if (end - at + n > count) break;
    end += n;
  }
  return std::string(records.substr(at, end - at));
}

}  // namespace

int64_t Server::NoteIndexLocked(std::string_view path) const {
  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() < 2 || parts[0] != "n") return -1;
  return PositionLocked(parts[1]);
}

int64_t Server::PathToNoteIndex(std::string_view path) {
  std::shared_lock lock(mu);
  return NoteIndexLocked(path);
}

p9::Fcall Server::Walk(ConnState& cs, const p9::Fcall& fc) {
  std::unique_lock lock(cs.mu);
  auto it = cs.fids.find(fc.fid);
  if (it == cs.fids.end()) return ErrorFcall(fc, "fid not found");
  if (fc.newfid != fc.fid && cs.fids.contains(fc.newfid)) {
    return ErrorFcall(fc, "fid already in use");
  }
  p9::Qid qid = it->second.qid;
  std::string path = it->second.path;

  p9::Fcall r;
  r.type = p9::Rwalk;
  r.tag = fc.tag;
  if (!fc.wname.empty()) {
    static constexpr std::pair<std::string_view, uint64_t> kRoot[] = {
        {"index", kQidIndex},   {"new", kQidNew},
        {"ctl", kQidCtl},       {"dir", kQidDir},
        {"n", kQidN},           {"search", kQidSearch},
        {"broken", kQidBroken}, {"orphans", kQidOrphans}};
    std::shared_lock state(mu);
    for (const std::string& name : fc.wname) {
      bool found = false;
      if (path == "/") {
        for (const auto& [n, q] : kRoot) {
          if (name == n) {
            qid = p9::Qid{n == "n" ? p9::QTDIR : p9::QTFILE, 0, q};
            found = true;
          }
        }
        if (found) path = "/" + name;
      } else if (path == "/n") {
        int64_t pos = PositionLocked(name);
        if (pos >= 0) {
          qid = p9::Qid{p9::QTDIR, 0, static_cast<uint64_t>(pos + 1)};
          path = "/n/" + name;
          found = true;
        }
      } else if (qid.type & p9::QTDIR) {
        auto f = std::find(std::begin(kFileNames), std::end(kFileNames), name);
        if (f != std::end(kFileNames)) {
          qid = p9::Qid{
              p9::QTFILE, 0,
              NoteFileQid(NoteIndexLocked(path), f - std::begin(kFileNames))};
          path += "/" + name;
          found = true;
        }
      }
      if (!found) {
        // Only a walk that fails at its first name is an error; a later
        // failure answers with the steps taken and makes no new fid.
        if (r.wqid.empty()) return ErrorFcall(fc, "file not found");
        return r;
      }
      r.wqid.push_back(qid);
    }
  }
  FidState nf;
  nf.qid = qid;
  nf.path = std::move(path);
  cs.fids[fc.newfid] = std::move(nf);
  return r;
}

p9::Fcall Server::Open(ConnState& cs, const p9::Fcall& fc) {
  std::unique_lock lock(cs.mu);
  auto it = cs.fids.find(fc.fid);
  if (it == cs.fids.end()) return ErrorFcall(fc, "fid not found");
  FidState& f = it->second;
  f.mode = fc.mode;
  f.snapshot.reset();
  // A reader sees the content of the moment it opened the file. Backlinks
  // are searched only when read.
  const bool reads = (fc.mode & 3) != p9::OWRITE;
  if (reads && !(f.qid.type & p9::QTDIR) && !IsBacklinksPath(f.path)) {
    f.snapshot = ContentOf(f.path);
  }
  p9::Fcall r;
  r.type = p9::Ropen;
  r.tag = fc.tag;
  r.qid = it->second.qid;
  r.iounit = 0;
  return r;
}

p9::Dir Server::PathToDir(const std::string& path, const p9::Qid& qid) {
  std::string name = path == "/" ? "." : path::Base(path);
  if (qid.type & p9::QTDIR) {
    p9::Dir d = DirEntry(name, qid.path, true, kDirMode, 0);
    d.qid = qid;
    return d;
  }
  p9::Dir d =
      DirEntry(name, qid.path, false, ModeOf(path, qid), ContentLength(path));
  d.qid = qid;
  return d;
}

p9::Fcall Server::Stat(ConnState& cs, const p9::Fcall& fc) {
  std::shared_lock lock(cs.mu);
  auto it = cs.fids.find(fc.fid);
  if (it == cs.fids.end()) return ErrorFcall(fc, "fid not found");
  p9::Fcall r;
  r.type = p9::Rstat;
  r.tag = fc.tag;
  p9::Dir d = PathToDir(it->second.path, it->second.qid);
  // A fid that holds its content knows the length it reads.
  if (it->second.snapshot && !(it->second.qid.type & p9::QTDIR)) {
    d.length = it->second.snapshot->size();
  }
  r.stat = p9::EncodeDir(d);
  return r;
}

p9::Fcall Server::Wstat(ConnState& cs, const p9::Fcall& fc) {
  std::shared_lock lock(cs.mu);
  auto it = cs.fids.find(fc.fid);
  if (it == cs.fids.end()) return ErrorFcall(fc, "fid not found");
  auto d = p9::DecodeDir(fc.stat);
  if (!d) return ErrorFcall(fc, d.error().message());
  if (!OnlyTruncates(*d)) return ErrorFcall(fc, "operation not supported");
  // Truncating before a write (as a Unix open with O_TRUNC does): a write
  // replaces the whole value anyway, so there is nothing to do.
  if ((ModeOf(it->second.path, it->second.qid) & 0222) == 0) {
    return ErrorFcall(fc, "permission denied");
  }
  p9::Fcall r;
  r.type = p9::Rwstat;
  r.tag = fc.tag;
  return r;
}

p9::Fcall Server::Read(ConnState& cs, const p9::Fcall& fc) {
  std::unique_lock lock(cs.mu);
  auto it = cs.fids.find(fc.fid);
  if (it == cs.fids.end()) return ErrorFcall(fc, "fid not found");
  FidState& f = it->second;
  p9::Fcall r;
  r.type = p9::Rread;
  r.tag = fc.tag;
  if (f.qid.type & p9::QTDIR) {
    // The listing is taken at offset 0 and served from there: a reader
    // sees every entry of one moment once, and each read costs only the
    // records it returns.
    if (fc.offset == 0 || !f.snapshot) {
      f.snapshot = DirListing(f.path);
      f.offset = 0;
    }
    const std::string& records = *f.snapshot;
    size_t at = static_cast<uint64_t>(f.offset) == fc.offset
                    ? static_cast<size_t>(f.offset)
                    : NextRecord(records, fc.offset);
    r.data = RecordsFrom(records, at, fc.count);
    f.offset = static_cast<int64_t>(at + r.data.size());
  } else {
    if (!f.snapshot) f.snapshot = ContentOf(f.path);
    if (fc.offset < f.snapshot->size()) {
      r.data = f.snapshot->substr(fc.offset, fc.count);
    }
  }
  r.count = static_cast<uint32_t>(r.data.size());
  return r;
}

std::string Server::DirListing(const std::string& path) {
  std::string out;
  if (path == "/") {
    uint64_t dir_length;
    {
      std::shared_lock state(mu);
      dir_length = tavelo_dir.size();
    }
    const p9::Qid file{};
    for (const p9::Dir& d :
         {DirEntry("index", kQidIndex, false, ModeOf("/index", file), 0),
          DirEntry("new", kQidNew, false, ModeOf("/new", file), 0),
          DirEntry("ctl", kQidCtl, false, ModeOf("/ctl", file), 0),
          DirEntry("dir", kQidDir, false, ModeOf("/dir", file), dir_length),
          DirEntry("n", kQidN, true, kDirMode, 0),
          DirEntry("search", kQidSearch, false, ModeOf("/search", file), 0),
          DirEntry("broken", kQidBroken, false, ModeOf("/broken", file), 0),
          DirEntry("orphans", kQidOrphans, false, ModeOf("/orphans", file),
                   0)}) {
      out += p9::EncodeDir(d);
    }
    return out;
  }
  if (path == "/n") {
    std::shared_lock state(mu);
    out.reserve(notes.size() * (RecordSizeWithoutName() + 16));
    // A note's qid follows the first note of its identifier, as in a walk;
    // only a list with shared identifiers needs the look-up.
    const bool shared = by_id_.size() != notes.size();
    for (size_t i = 0; i < notes.size(); ++i) {
      const std::string& id = notes[i]->identifier;
      uint64_t position =
          shared ? static_cast<uint64_t>(PositionLocked(id)) : i;
      out += p9::EncodeDir(DirEntry(id, position + 1, true, kDirMode, 0));
    }
    return out;
  }
  // A note directory: its files, with the lengths of their contents.
  int64_t pos = PathToNoteIndex(path);
  for (size_t i = 0; i < std::size(kFileNames); ++i) {
    std::string name(kFileNames[i]);
    uint64_t length = ContentLength(path + "/" + name);
    out += p9::EncodeDir(
        DirEntry(name, NoteFileQid(pos, i), false, kNoteFileModes[i], length));
  }
  return out;
}

}  // namespace tavelo::service
