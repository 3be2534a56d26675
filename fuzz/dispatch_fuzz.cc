// The note service over a real notes tree. A fresh tree is made in a
// temporary directory: notes of the four block forms and one without a
// block, a subdirectory, and a directory beside the notes with a file that
// looks like a note, linked to from a note in the notes directory. The
// service is started on it with the real change handlers (front matter
// rewrites and deletions; renames by the external Trn program are left
// out) and the input is sent to it as a sequence of 9P messages on one
// connection. Then:
//   - every reply fits the message size in force and answers its request;
//   - nothing beside the notes directory changed;
//   - no file appeared in the notes directory (no temporary file is left);
//   - every note file still ends with the text after its block, or was
//     deleted by a delete request for its identifier.
//
// Input: 9P messages back to back. A size field past the end of the input
// is cut to it; a message that does not decode is skipped, as is one above
// the agreed size. "@T" in written data stands for the temporary directory,
// so written paths can name places inside and outside the notes directory.
// "cd" commands are skipped (they would load arbitrary directories).
// FUZZ_KEEP=1 in the environment keeps the tree after the run.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "9p/fcall.h"
#include "base/file.h"
#include "base/unicode.h"
#include "harness.h"
#include "service/client.h"
#include "service/server.h"
#include "store/loader.h"

namespace tavelo::fuzz {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kMaxMessages = 256;

struct NoteFile {
  const char* path;  // below the temporary directory
  const char* block;
  const char* body;
};

constexpr NoteFile kFiles[] = {
    {"notes/20240101T100000--first-note__alpha_beta.org",
     "#+title:      First note\n#+date:       [2024-01-01 Mon 10:00]\n"
     "#+filetags:   :alpha:beta:\n#+identifier: 20240101T100000\n\n",
     "* Heading\nSome text with a link [[tavelo:20240102T110000]].\n"},
    {"notes/20240102T110000==sig--second__gamma.md",
     "---\ntitle:      Second\ndate:       2024-01-02T11:00:00+00:00\n"
     "tags:       [gamma]\nidentifier: 20240102T110000\nsignature:  sig\n"
     "---\n\n",
     "Body of the second note.\n---\nA rule above.\n"},
    {"notes/20240103T120000--third.md",
     "+++\ntitle      = Third\ndate       = 2024-01-03T12:00:00+00:00\n"
     "tags       = []\nidentifier = 20240103T120000\n+++\n\n",
     "Third body, links to tavelo:20240101T100000\n"},
    {"notes/sub/20240104T130000--fourth__delta.txt",
     "title:      Fourth\ndate:       2024-01-04\ntags:       delta\n"
     "identifier: 20240104T130000\n---------------------------\n\n",
     "Plain text body.\n"},
    {"notes/20240105T140000--no-block.md", "", "No block at all here.\n"},
    {"notes/20240106T150000--picture.png", "", "\x89PNG\r\n\x1a\n\0\0"},
    {"outside/20240107T160000--outside.md",
     "---\ntitle:      Outside\nidentifier: 20240107T160000\n---\n\n",
     "Not a note of this tree.\n"},
};

std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// Every file below dir except the namespace directory, with its content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (auto it = stdfs::recursive_directory_iterator(dir);
       it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().string().substr(dir.size() + 1);
    if (rel == "ns") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_directory()) {
      files[rel] = it->is_regular_file() ? ReadFile(it->path()) : "";
    }
  }
  return files;
}

// A note that is a symbolic link to the file beside the notes directory.
constexpr char kLink[] = "notes/20240108T170000--linked.md";
constexpr char kLinkTarget[] = "../outside/20240107T160000--outside.md";

void WriteTree(const std::string& root) {
  for (const NoteFile& f : kFiles) {
    stdfs::path p = stdfs::path(root) / f.path;
    stdfs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << f.block;
    out.write(f.body, f.path[std::strlen(f.path) - 1] == 'g'
                          ? 10  // the picture's bytes hold NULs
                          : static_cast<std::streamsize>(std::strlen(f.body)));
  }
  stdfs::create_symlink(kLinkTarget, stdfs::path(root) / kLink);
}

// Reads exactly n bytes; false at the end of the stream or on an error.
bool ReadFull(int fd, char* p, size_t n) {
  auto got = file::ReadUpTo(fd, p, n, "the service");
  return got && *got == n;
}

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  Check(path.size() < sizeof(addr.sun_path), "socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  Check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
        "connect to the service");
  return fd;
}

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t at = s->find(from); at != std::string::npos;
       at = s->find(from, at + to.size())) {
    s->replace(at, from.size(), to);
  }
}

// Sends the messages of input and checks each reply.
void Converse(int fd, std::string_view input, const std::string& root) {
  uint32_t limit = service::kMaxMsize;
  for (size_t sent = 0; sent < kMaxMessages && input.size() >= 7;) {
    uint32_t size;
    std::memcpy(&size, input.data(), 4);  // little-endian, as on the wire
    size = std::max<uint32_t>(7, std::min<uint64_t>(size, input.size()));
    std::string msg(input.substr(0, size));
    input.remove_prefix(size);
    std::memcpy(msg.data(), &size, 4);
    auto req = p9::Decode(msg);
    if (!req) continue;
    if (req->type == p9::Twrite) {
      if (unicode::TrimSpace(req->data).starts_with("cd")) continue;
      ReplaceAll(&req->data, "@T", root);
      msg = p9::Encode(*req);
    }
    if (msg.size() > limit) continue;
    Check(
        file::WriteAll(fd, msg, "the service", file::Sink::kSocket).has_value(),
        "the service closed the connection");
    ++sent;

    char head[4];
    Check(ReadFull(fd, head, 4), "no reply from the service");
    uint32_t rsize;
    std::memcpy(&rsize, head, 4);
    if (rsize < 7 || rsize > limit) {
      std::fprintf(stderr, "fuzz: a reply of %u bytes to %s, size %u agreed\n",
                   rsize, std::string(p9::TypeName(req->type)).c_str(), limit);
      Broken("reply does not fit the message size");
    }
    std::string reply(rsize, '\0');
    std::memcpy(reply.data(), head, 4);
    Check(ReadFull(fd, reply.data() + 4, rsize - 4), "reply cut short");
    auto r = p9::Decode(reply);
    Check(r.has_value(), "reply does not decode");
    Check(r->tag == req->tag, "reply tag differs from the request's");
    Check(r->type == req->type + 1 || r->type == p9::Rerror,
          "reply type does not answer the request");
    if (r->type == p9::Rversion) {
      Check(r->msize <= req->msize && r->msize <= service::kMaxMsize,
            "agreed message size above the asked or the largest one");
      limit = r->msize;
    }
  }
}

}  // namespace

void FuzzOne(std::string_view input) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/tavelo-fuzz-XXXXXX";
  Check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  const std::string root = tmpl;
  const std::string ns = root + "/ns";
  const std::string notes_dir = root + "/notes";
  Check(::mkdir(ns.c_str(), 0700) == 0, "mkdir namespace");
  ::setenv("NAMESPACE", ns.c_str(), 1);
  WriteTree(root);
  const auto before = Snapshot(root);

  auto loaded = store::LoadAll(notes_dir);
  Check(loaded.has_value(), "loading the tree failed");

  // The service changes note files itself: a title write renames a file,
  // "d" deletes it. What is still listed when the conversation ends tells
  // a deleted note from a lost one.
  std::set<std::string> listed;
  {
    service::Server srv(std::move(*loaded), notes_dir, service::Callbacks{});
    srv.SetDiagnostics([](std::string_view) {});
    Check(srv.Listen(ns).has_value(), "the service did not start");
    int fd = Dial(ns + "/tavelo");
    Converse(fd, input, root);
    ::close(fd);
    {
      std::shared_lock lock(srv.mu);
      for (const auto& n : srv.notes) listed.insert(n->identifier);
    }
    srv.Stop();
  }

  const auto after = Snapshot(root);
  // Each note file now present, by the identifier its name begins with.
  std::map<std::string, std::string> by_id;
  for (const auto& [rel, content] : after) {
    auto was = before.find(rel);
    if (!rel.starts_with("notes/")) {
      Check(was != before.end(), "a file appeared outside the notes");
      Check(content == was->second, "a file outside the notes changed");
      continue;
    }
    const std::string base = stdfs::path(rel).filename().string();
    Check(!base.starts_with(".tavelo-"), "a temporary file was left");
    if (was == before.end()) {
      Check(base.size() >= 15, "a file appeared in the tree");
      by_id[base.substr(0, 15)] = rel;
    }
  }
  for (const NoteFile& f : kFiles) {
    std::string_view path = f.path;
    const std::string id(stdfs::path(f.path).filename().string().substr(0, 15));
    auto now = after.find(f.path);
    if (now == after.end()) {
      Check(path.starts_with("notes/"), "a file outside the notes is gone");
      auto moved = by_id.find(id);
      if (moved == by_id.end()) {
        Check(!listed.contains(id), "a note file is gone without a delete");
        continue;
      }
      now = after.find(moved->second);
    }
    const std::string& was = before.at(f.path);
    std::string_view body = std::string_view(was).substr(std::strlen(f.block));
    Check(std::string_view(now->second).ends_with(body),
          "a note lost the text after its block");
  }
  // FUZZ_KEEP=1 keeps the tree to look at after a run.
  if (std::getenv("FUZZ_KEEP") != nullptr) {
    std::fprintf(stderr, "fuzz: tree kept in %s\n", root.c_str());
    return;
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace tavelo::fuzz
