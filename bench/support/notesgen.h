// A deterministic generator of notes trees for benchmarks: N notes spread
// over a few subdirectories (one of them hidden), named by the file-name
// scheme, each with a front matter block (Org, Markdown with a YAML-style
// or a TOML-style block, plain text) and a body of 1 to 4 KiB that links
// to other notes of the tree with "tavelo:" and an identifier. The same
// count and seed always give the same tree, byte for byte.
#ifndef TAVELO_BENCH_SUPPORT_NOTESGEN_H_
#define TAVELO_BENCH_SUPPORT_NOTESGEN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "note/file_type.h"

namespace tavelo::notesgen {

// What the generator wrote for one note.
struct Note {
  std::string path;        // dir joined with the note's relative path
  std::string identifier;  // unique within the tree
  std::string title;       // as written in the front matter
  std::vector<std::string> tags;
  note::FileType file_type = note::FileType::kMdYaml;  // one of four
  std::vector<std::string> links;  // identifiers the body links to
  size_t size = 0;                 // bytes written
};

// The subdirectories (relative to the tree's root, "" for the root
// itself) that notes are spread over.
const std::vector<std::string>& Subdirectories();

// Writes n notes below the existing directory dir, in generation order.
Result<std::vector<Note>> GenerateTree(const std::string& dir, int n,
                                       uint64_t seed);

// A fresh directory under TMPDIR (or /tmp) whose name begins with prefix.
Result<std::string> MakeTempDir(std::string_view prefix);

// Removes dir and everything below it, not following symbolic links.
void RemoveTree(const std::string& dir);

// A generated tree in a fresh directory (MakeTempDir's), removed with this
// object.
class TempTree {
 public:
  static Result<std::unique_ptr<TempTree>> Make(std::string_view prefix, int n,
                                                uint64_t seed);
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() { RemoveTree(dir_); }

  const std::string& dir() const { return dir_; }
  const std::vector<Note>& notes() const { return notes_; }

 private:
  explicit TempTree(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;
  std::vector<Note> notes_;
};

}  // namespace tavelo::notesgen

#endif  // TAVELO_BENCH_SUPPORT_NOTESGEN_H_
