// The fixture of the stress checks: a notes tree under a fresh home, the
// note service in a child process of its own (tests/support/service) that
// can be killed and started again, clients that reach it over its real
// socket, and the checks that must hold after any load:
//   - every note the service records is exactly one file in the tree,
//     whose name and front matter agree with the record, and no other file
//     (a temporary file, a second copy) is left;
//   - a read of the index is whole lines of notes, never a torn mixture.
//
// Randomness comes from one seed per test, printed when the test fails;
// TAVELO_STRESS_SEED replays a seed. TAVELO_STRESS_SCALE (a percentage,
// 100 by default) scales the number of operations and rounds, for the
// sanitizer builds.
#ifndef TAVELO_TESTS_STRESS_HARNESS_H_
#define TAVELO_TESTS_STRESS_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavelo::stress {

// A note as the service records it.
struct Note {
  std::string id, title;
  std::vector<std::string> tags;
  std::string path;
};

std::string JoinTags(const std::vector<std::string>& tags);

// Client operations, each over a connection of its own as the program's
// parts make them. Reads return the exact bytes served, read to the end in
// as many messages as it takes.
Result<std::string> ReadAll(const std::string& file);
Result<> WriteAll(const std::string& file, const std::string& data);
// The identifiers that the directory "n" lists, in the service's order.
Result<std::vector<std::string>> ListIds();
// Clears the filter, then every note's record: the index for identifier,
// title and tags, and each note's path file.
Result<std::vector<Note>> ReadRecords();

// Checks one read of the index: whole, well-formed lines ("ID | title |
// tags\n") whose identifier has the identifier form. Each line's fields go
// to line_ok, which answers whether that note and those values could have
// been served; a line it refuses is a problem. Returns the problems found.
std::vector<std::string> CheckIndex(
    const std::string& text,
    const std::function<bool(const std::string& id, const std::string& title,
                             const std::string& tags)>& line_ok);

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  uint64_t seed() const { return seed_; }
  const std::string& doc() const { return doc_; }

  // Writes a Markdown note with a YAML block (and body) as the editor
  // saves one, named by the file-name scheme; returns the note.
  Note WriteNote(const std::string& id, const std::string& title,
                 const std::vector<std::string>& tags,
                 const std::string& body = "Some text.\n");
  // The block and name a note file has for n, relative to doc.
  static std::string NoteText(const Note& n, const std::string& body);
  static std::string NoteName(const Note& n);

  // Starts the service on the notes tree and waits until it answers. A
  // nonzero fsize_limit is the largest file (RLIMIT_FSIZE) the service and
  // the commands it runs may write; SIGXFSZ is ignored, so a write past it
  // fails with EFBIG as on a full disk.
  void StartService(uint64_t fsize_limit = 0);
  // kill -9 of the service and every process it started (its process
  // group), then waits for it.
  void KillService();
  bool ServiceRunning() const { return pid_ > 0; }
  std::string ServiceLog() const;

  // The checks of the tree against records (see the file comment); each
  // problem names the note and the file.
  std::vector<std::string> CheckTree(const std::vector<Note>& records);
  // Every file below doc, relative to it.
  std::vector<std::string> Files() const;

 private:
  uint64_t seed_ = 0;
  std::string home_, doc_, ns_, log_;
  pid_t pid_ = -1;
};

// n scaled by TAVELO_STRESS_SCALE, at least 1.
int Scaled(int n);

// "a; b; c" of at most max problems, with the count of the rest.
std::string Summary(const std::vector<std::string>& problems, size_t max = 20);

}  // namespace tavelo::stress

#endif  // TAVELO_TESTS_STRESS_HARNESS_H_
