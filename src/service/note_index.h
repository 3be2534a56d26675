// What is inside the notes, held in memory: the words of every note's
// text and the links between notes. Nothing of it is written to disk; it
// is read from the note files and kept current by re-reading one note
// whenever the service changes that note's record.
//
// Words. Every text note (.org, .md, .txt) is read up to kMaxTextBytes
// (a longer one is read that far, said once in the log) and split into
// folded words (note/words.h). Each word keeps the sorted numbers of the
// documents it occurs in, as distances in a byte or two (DocList), and
// nothing else, so the index stays well under the size of the texts. A note
// read again gets a new document number at the end, so its numbers are
// appended; the old document is marked dead and left in the lists until
// the dead are many, when every list is rewritten without them. Phrases
// and regular expressions are narrowed with the lists and checked on the
// candidate files, re-read in parallel (the page cache holds them), so no
// positions or copies of the texts are kept.
//
// Links. Each note's links (note/links.h) are kept as written; which note
// each one names depends on the other notes' titles, aliases and paths,
// and is worked out again for every note at the first question after any
// change.
//
// Thread-safe: queries run in parallel with each other; an update reads
// its file before it takes the index's lock. Build runs on threads of its
// own; queries made meanwhile wait for it, and updates made meanwhile are
// applied when it ends.
#ifndef TAVELO_SERVICE_NOTE_INDEX_H_
#define TAVELO_SERVICE_NOTE_INDEX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "note/filter.h"
#include "note/links.h"
#include "note/metadata.h"

namespace tavelo::service {

// The most of one note's text that is indexed.
inline constexpr size_t kMaxTextBytes = size_t{16} << 20;
// How long a scan of the texts for a regular expression may run.
inline constexpr std::chrono::milliseconds kScanBound{2000};

// The notes that one term found: the records the index holds for them,
// the very records the service lists as long as the index has caught up
// (nullptr for one it has not); cut when a scan reached its bound first,
// with the notes found until then. A link term also gives the
// identifiers, in the same order.
struct IndexHits {
  std::vector<std::shared_ptr<const note::Metadata>> records;
  std::vector<std::string> ids;
  bool cut = false;
};

// A link that names no note: the linking note and the link as written.
struct BrokenLink {
  std::string identifier;
  std::string text;
};

// The documents of one word: their numbers in rising order, each stored as
// its distance from the one before in groups of seven bits, so that the
// documents of a common word take about a byte each.
class DocList {
 public:
  // Adds doc, which is above every number held.
  void Append(uint32_t doc);
  template <typename F>
  void ForEach(F&& f) const {
    uint32_t doc = 0;
    for (size_t i = 0; i < bytes_.size();) {
      uint32_t delta = 0;
      for (int shift = 0; i < bytes_.size(); shift += 7) {
        uint8_t b = static_cast<uint8_t>(bytes_[i++]);
        delta |= static_cast<uint32_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) break;
      }
      doc += delta;
      f(doc);
    }
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  size_t Bytes() const { return bytes_.capacity(); }
  void Shrink() { bytes_.shrink_to_fit(); }

 private:
  std::string bytes_;
  uint32_t last_ = 0;
  uint32_t count_ = 0;
};

class NoteIndex {
 public:
  NoteIndex();
  ~NoteIndex();  // waits for a build that runs
  NoteIndex(const NoteIndex&) = delete;
  NoteIndex& operator=(const NoteIndex&) = delete;

  // Drops everything and indexes records (the notes of notes_dir) on up
  // to threads threads in the background; returns at once.
  void Rebuild(note::Results records, std::string notes_dir,
               unsigned threads = 4);
  // Rebuild, but the caller waits until it is done (benchmarks, tests).
  void BuildNow(note::Results records, std::string notes_dir,
                unsigned threads = 4);
  // Blocks until no build runs.
  void WaitReady();

  // Reads the note of record again (its text, its links, its names); a
  // record without a path holds no text.
  void Update(std::shared_ptr<const note::Metadata> record);
  // Forgets the note.
  void Remove(const std::string& identifier);

  // The notes that term f finds, negation not applied (the caller applies
  // it); f is a term for which note::NeedsIndex holds. A scan stops at
  // deadline.
  IndexHits Find(const note::Filter& f,
                 std::chrono::steady_clock::time_point deadline);

  // Identifiers of the notes that link to id, and that id links to, each
  // once, in identifier order; links of a note to itself count.
  std::vector<std::string> Backlinks(const std::string& id);
  std::vector<std::string> Outlinks(const std::string& id);
  // Every link that names no note, by linking note and then in order.
  std::vector<BrokenLink> Broken();
  // The notes that no other note links to, in identifier order.
  std::vector<std::string> Orphans();

  // The memory the index holds, roughly: lists, words and documents.
  size_t MemoryBytes();

 private:
  struct Doc {
    std::shared_ptr<const note::Metadata> record;
    std::vector<note::Link> links;
    bool live = true;
  };
  // What the links resolve to now.
  struct Resolved {
    std::unordered_map<std::string, std::vector<std::string>> out, in;
    std::vector<BrokenLink> broken;
    std::unordered_set<std::string> broken_ids;
  };
  using Postings = std::map<std::string, DocList, std::less<>>;

  struct Read {
    std::vector<std::string> words;  // distinct
    std::vector<note::Link> links;
  };
  // The note's words and links read from its file.
  Read ReadNote(const note::Metadata& record);
  void ApplyLocked(std::shared_ptr<const note::Metadata> record, Read read);
  void RemoveLocked(const std::string& identifier);
  void CompactLocked();
  void Build(note::Results records, std::string notes_dir, unsigned threads,
             uint64_t generation);

  // Live documents of a word, of words with a prefix; the caller holds
  // mu_ (shared at least).
  std::vector<uint32_t> WordDocsLocked(std::string_view word) const;
  std::vector<uint32_t> PrefixDocsLocked(std::string_view prefix) const;
  std::vector<uint32_t> RegexCandidatesLocked(const note::Filter& f) const;
  std::vector<uint32_t> AllLiveLocked() const;
  // Re-reads the files of docs and keeps those that pass check, stopping
  // at deadline; the caller holds no lock.
  IndexHits Check(
      const std::vector<std::shared_ptr<const note::Metadata>>& records,
      const std::function<bool(std::string_view text)>& check,
      std::chrono::steady_clock::time_point deadline);
  const Resolved& ResolvedLocked();  // the caller holds mu_ shared
  // hits.records for hits.ids; the caller holds mu_ shared.
  void FillRecordsLocked(IndexHits& hits) const;

  // The names links may use, of the live documents: lower-cased titles
  // and aliases (each with the identifiers of the notes that bear it),
  // clean paths; and the documents that hold links.
  struct Names {
    std::unordered_map<std::string, std::set<std::string>> titles, aliases;
    std::unordered_map<std::string, std::string> paths;
    std::unordered_set<uint32_t> linking;
  };
  void AddNamesLocked(uint32_t doc);
  void DropNamesLocked(uint32_t doc);

  std::shared_mutex mu_;  // guards everything below but the build state
  std::vector<Doc> docs_;
  std::unordered_map<std::string, uint32_t> by_id_;  // live docs
  Names names_;
  Postings postings_;
  std::string notes_dir_;
  size_t dead_ = 0;
  std::unordered_set<std::string> logged_big_;

  std::mutex resolved_mu_;  // guards resolved_, taken under mu_ shared
  std::optional<Resolved> resolved_;

  // The build: whether one runs, what changed meanwhile (an identifier
  // and its new record, or none when removed), and the thread.
  std::mutex build_mu_;
  std::condition_variable build_cv_;
  bool building_ = false;
  uint64_t generation_ = 0;
  std::vector<std::pair<std::string, std::shared_ptr<const note::Metadata>>>
      pending_;
  std::thread builder_;
};

}  // namespace tavelo::service

#endif  // TAVELO_SERVICE_NOTE_INDEX_H_
