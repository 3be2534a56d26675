/*
 * Builds a tree of made-up notes on disk and returns a record of each, so that callers know what
 * they should find. One random generator, seeded by the caller, supplies the choices in a fixed
 * sequence: first all identifiers, then for each note its title, tags, type, signature, size, body
 * and directory. Adding, removing or reordering a draw therefore changes every later one, and with
 * it the tree that a given seed yields. The temporary tree joins the pieces: it makes a fresh
 * directory, fills it and keeps the records.
 */
#include "notesgen.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "note/frontmatter.h"
#include "note/metadata.h"
#include "support/rng.h"

namespace tavelo::notesgen {

namespace {

using ::tavelo::note::FileType;
using ::tavelo::testing::Rng;

// Each word must begin with a lower-case ASCII letter, because titles and sentences capitalise it
// by arithmetic.
const std::vector<std::string> kWords = {
    "acme",    "plumber", "window",    "note",     "tag",      "editor",
    "file",    "server",  "namespace", "mount",    "channel",  "process",
    "thread",  "buffer",  "address",   "command",  "search",   "listing",
    "index",   "title",   "draft",     "idea",     "review",   "meeting",
    "plan",    "system",  "rune",      "text",     "shell",    "pipe",
    "tree",    "walk",    "link",      "backlink", "history",  "journal",
    "project", "archive", "reading",   "summary",  "question", "answer",
    "design",  "release", "fix",       "test",     "bench",    "cache"};

const std::vector<std::string> kTags = {"work",  "home",   "reading",
                                        "ideas", "acme",   "plan9",
                                        "todo",  "review", "journal"};

// Identifiers from a fixed start, a few seconds to an hour apart, so they
// are unique and in chronological order. UTC keeps them free of clock
// changes.
std::string IdentifierAt(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  // The year counts from 1900 and the month from 0, hence the additions: 1577836800 gives
  // 20200101T000000. Fixed-width fields make the order of the strings the order of the times.
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string TitleOf(Rng& rng) {
  std::string t;
  int words = rng.Between(2, 5);
  for (int i = 0; i < words; ++i) {
    std::string w = rng.Pick(kWords);
    // For "plumber", 'p' is 112, and 112 - 97 + 65 is 80, 'P'.
    if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (i > 0) t += ' ';
    t += w;
  }
  return t;
}

FileType FileTypeOf(Rng& rng) {
  // The bounds are cumulative: below 40 is YAML, the next 20 values TOML, the next 25 Org, and the
  // rest plain text.
  int r = rng.Between(0, 99);
  if (r < 40) return FileType::kMdYaml;
  if (r < 60) return FileType::kMdToml;
  if (r < 85) return FileType::kOrg;
  return FileType::kTxt;
}

// A heading that the loader may take the title from, then paragraphs of
// words with links sprinkled in, until the body reaches target bytes.
// Sentences are short, so the body ends at most a sentence past target.
std::string BodyOf(Rng& rng, FileType file_type, const std::string& title,
                   size_t target, const std::vector<std::string>& ids,
                   size_t self, std::vector<std::string>* links) {
  std::string body;
  if (file_type == FileType::kOrg) {
    body += "* " + title + "\n\n";
  } else if (file_type != FileType::kTxt) {
    body += "# " + title + "\n\n";
  }
  // An upper limit, not a promise: a sentence gets a link only on a one-in-four draw, so a short
  // body may end with fewer.
  int wanted = rng.Between(0, 4);
  while (body.size() < target) {
    int words = rng.Between(6, 14);
    for (int w = 0; w < words; ++w) {
      std::string word = rng.Pick(kWords);
      if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      body += word;
      body += w + 1 == words ? "." : " ";
    }
    if (static_cast<int>(links->size()) < wanted && rng.Between(0, 3) == 0) {
      size_t other = rng.Next() % ids.size();
      // A note that drew itself links to the next one, wrapping at the end: with 5 notes, note 4
      // links to note 0. A lone note can only link to itself. The same target may be drawn twice
      // and is then recorded twice.
      if (other == self && ids.size() > 1) other = (other + 1) % ids.size();
      links->push_back(ids[other]);
      body += " See tavelo:" + ids[other] + ".";
    }
    body += rng.Between(0, 4) == 0 ? "\n\n" : " ";
  }
  body += "\n";
  return body;
}

Result<> WriteFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + path));
  std::string_view rest = content;
  // A write may take only part of the text, so the loop goes on from where it stopped; an
  // interrupted call wrote nothing and is repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::Sys(e, "write " + path));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(Error::Sys(errno, "close " + path));
  return {};
}

}  // namespace

const std::vector<std::string>& Subdirectories() {
  // A parent must stand before its child, as "projects" does before "projects/archive", because
  // the directories are made in this order, one level at a time. The empty name means the root of
  // the tree.
  static const std::vector<std::string> dirs = {"", "journal", "projects",
                                                "projects/archive", ".attic"};
  return dirs;
}

Result<std::vector<Note>> GenerateTree(const std::string& dir, int n,
                                       uint64_t seed) {
  Rng rng(seed);
  for (const auto& sub : Subdirectories()) {
    if (sub.empty()) continue;
    std::string p = dir + "/" + sub;
    // A directory left from an earlier run is accepted, but dir itself must exist already.
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::Sys(errno, "mkdir " + p));
    }
  }

  // All identifiers first, so that any note can link to any other.
  std::vector<std::string> ids;
  ids.reserve(n);
  std::time_t t = 1577836800;  // 2020-01-01 00:00:00 UTC
  for (int i = 0; i < n; ++i) {
    // At least one second is added each time, so no two identifiers are equal. A million notes can
    // span up to 3.6 billion seconds, about 114 years: the year keeps four digits, but the time no
    // longer fits 32 bits.
    t += rng.Between(1, 3600);
    ids.push_back(IdentifierAt(t));
  }

  // Blocks carry a fixed date so the tree does not depend on the clock.
  const std::time_t stamp = 1704103200;  // 2024-01-01 10:00:00 UTC
  std::vector<Note> notes;
  notes.reserve(n);
  for (int i = 0; i < n; ++i) {
    Note note;
    note.identifier = ids[i];
    note.title = TitleOf(rng);
    int tags = rng.Between(0, 3);
    // Tags are drawn independently, so a note may carry the same one twice.
    for (int k = 0; k < tags; ++k) note.tags.push_back(rng.Pick(kTags));
    note.file_type = FileTypeOf(rng);

    note::FrontMatter fm;
    fm.title = note.title;
    fm.tags = note.tags;
    fm.identifier = note.identifier;
    // About one note in ten gets a signature; it goes into the block and the file name's input,
    // but is not recorded in the returned note.
    if (rng.Between(0, 9) == 0) fm.signature = rng.Pick(kWords);

    std::string content = note::MarshalBlock(fm, note.file_type, stamp);
    // Between 1 and 4 KiB in all: the last sentence may overshoot the
    // target by up to about 200 bytes.
    size_t target = static_cast<size_t>(rng.Between(1024, 3840));
    // The block counts towards the target: with a target of 2000 and a block of 200 bytes, the
    // body aims at 1800. The block must stay below 1024 bytes, the smallest target, since the
    // unsigned difference would wrap.
    content += BodyOf(rng, note.file_type, note.title, target - content.size(),
                      ids, static_cast<size_t>(i), &note.links);

    const std::string& sub = rng.Pick(Subdirectories());
    std::string ext(*note::FileExtensions(note.file_type));
    std::string name = note::BuildFilename(fm, ext);
    note.path = sub.empty() ? dir + "/" + name : dir + "/" + sub + "/" + name;
    if (auto r = WriteFile(note.path, content); !r) return Fail(r.error());
    note.size = content.size();
    notes.push_back(std::move(note));
  }
  return notes;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" +
                     std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real path. Removing the directory is
  // left to the caller.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Error::Sys(errno, "mkdtemp " + tmpl));
  }
  return tmpl;
}

// Depth-first order empties each directory before its own removal, which would otherwise fail.
// Symbolic links are removed themselves and not followed.
void RemoveTree(const std::string& dir) {
  ::nftw(
      dir.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);
        // Zero keeps the walk going, even when an entry could not be removed.
        return 0;
      },
      32, FTW_DEPTH | FTW_PHYS);
}

Result<std::unique_ptr<TempTree>> TempTree::Make(std::string_view prefix, int n,
                                                 uint64_t seed) {
  auto dir = MakeTempDir(prefix);
  if (!dir) return Fail(dir.error());
  std::unique_ptr<TempTree> tree(new TempTree(std::move(*dir)));
  // The path was moved into the tree, so it is read from there and no longer from dir.
  auto notes = GenerateTree(tree->dir_, n, seed);
  if (!notes) return Fail(notes.error());
  tree->notes_ = std::move(*notes);
  return tree;
}

}  // namespace tavelo::notesgen
