// The text and link index: reading notes, the lists of documents and the
// queries (the links are index_links.cc's).

#include "service/note_index.h"

#include <fcntl.h>
#include <malloc.h>
#include <re2/filtered_re2.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "base/path.h"
#include "base/unicode.h"
#include "note/file_type.h"
#include "note/words.h"

namespace tavelo::service {
namespace {

// Whether the file at path is read for its words: a text note.
bool IsTextNote(std::string_view path) {
  return !path.empty() &&
         note::FileTypeForExtension(note::LastExtension(path)).has_value();
}

// Up to limit bytes of the regular file at path; *cut tells whether more
// was there. Anything else reads as empty.
std::string ReadText(const std::string& path, size_t limit, bool* cut) {
  *cut = false;
  std::string out;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The fstat below then turns away whatever is not a regular
  // file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return out;
  struct ::stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // The size is taken once. A file that grows meanwhile is read only up to it, and one that
  // shrinks ends the loop early and is trimmed to what was got.
  size_t want = std::min(static_cast<size_t>(st.st_size), limit);
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error counts as the end of the file: the bytes read before it are kept.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  *cut = static_cast<size_t>(st.st_size) > limit;
  ::close(fd);
  return out;
}

// Both lists must be in ascending order; the result is too, so it can be intersected again.
std::vector<uint32_t> Intersect(const std::vector<uint32_t>& a,
                                const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                        std::back_inserter(out));
  return out;
}

void SortUnique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// One thread per 64 items begun, at most four and no more than the hardware reports: 10 items get
// 1 thread, 100 get 2, and 200 get up to 4.
unsigned Threads(size_t work) {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>({n, 4, work / 64 + 1}));
}

// Runs work on n threads (the caller's among them), fewer when no more
// can be made.
void RunOn(unsigned n, const std::function<void()>& work) {
  // Each thread runs the same function, so work must hand out its shares itself, through an atomic
  // counter for example. The whole job then gets done even if the caller ends up alone.
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < n; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace

// Numbers are kept as differences, seven bits to a byte, low bits first, with the high bit set
// while more follow. After 5, adding 305 stores the difference 300 as AC 02. A number must not be
// below the last one, or the unsigned difference wraps; the same number twice would be stored
// twice.
void DocList::Append(uint32_t doc) {
  uint32_t delta = count_ == 0 ? doc : doc - last_;
  while (delta >= 0x80) {
    bytes_.push_back(static_cast<char>((delta & 0x7f) | 0x80));
    delta >>= 7;
  }
  bytes_.push_back(static_cast<char>(delta));
  last_ = doc;
  ++count_;
}

NoteIndex::NoteIndex() = default;

// Joining with build_mu_ held cannot deadlock: once building_ is seen false under the lock, the
// builder has let go of it for the last time.
NoteIndex::~NoteIndex() {
  WaitReady();
  std::lock_guard<std::mutex> lock(build_mu_);
  if (builder_.joinable()) builder_.join();
}

// Call this without mu_, which is taken here to record an oversized note. A note that is not text
// gives no words and no links, but its record can still be entered under its names.
NoteIndex::Read NoteIndex::ReadNote(const note::Metadata& record) {
  Read r;
  if (!IsTextNote(record.path)) return r;
  bool cut = false;
  std::string text = ReadText(record.path, kMaxTextBytes, &cut);
  if (cut) {
    std::unique_lock lock(mu_);
    // The set remembers identifiers, so each oversized note is logged once, not at every reading.
    if (logged_big_.insert(record.identifier).second) {
      log::Printf("index: {} is larger than {} MiB; only that much is indexed",
                  record.path, kMaxTextBytes >> 20);
    }
  }
  thread_local note::WordReader reader;
  // Only distinct words are kept: the list is made unique whenever it has
  // grown well past its last unique size, so a long text of few words
  // never holds all of its words at once.
  size_t unique = 0;
  auto dedup = [&] {
    std::sort(r.words.begin(), r.words.end());
    r.words.erase(std::unique(r.words.begin(), r.words.end()), r.words.end());
    unique = r.words.size();
  };
  reader.Read(text, [&](std::string_view w) {
    r.words.emplace_back(w);
    // With nothing yet made unique, the first pass comes at the 4097th word. If 1000 distinct
    // words remain, the next comes once the list passes 6096.
    if (r.words.size() > 2 * unique + 4096) dedup();
  });
  // This last pass matters even for short texts: a word left in twice would put the note's number
  // twice in that word's list.
  dedup();
  r.links = note::ReadLinks(text);
  return r;
}

// The caller holds mu_ exclusively. A changed note is not edited in place: its old number dies and
// it gets a new one at the end. That keeps each appended number above those already in the lists,
// as DocList::Append needs.
void NoteIndex::ApplyLocked(std::shared_ptr<const note::Metadata> record,
                            Read read) {
  RemoveLocked(record->identifier);
  const uint32_t doc = static_cast<uint32_t>(docs_.size());
  for (std::string& w : read.words) {
    auto it = postings_.find(w);
    if (it == postings_.end())
      it = postings_.emplace(std::move(w), DocList{}).first;
    it->second.Append(doc);
  }
  by_id_[record->identifier] = doc;
  docs_.push_back(Doc{std::move(record), std::move(read.links), true});
  // This reads docs_[doc], so it must follow the push_back.
  AddNamesLocked(doc);
  // resolved_mu_ is taken inside mu_, here and elsewhere. RemoveLocked above takes it too and has
  // released it by now; holding it across that call would deadlock.
  std::lock_guard<std::mutex> lock(resolved_mu_);
  resolved_.reset();
}

void NoteIndex::AddNamesLocked(uint32_t doc) {
  // Titles and aliases are keyed in lower case and hold a set of identifiers, since several notes
  // may share a name. A path holds one identifier, and the last note entered under it wins.
  const Doc& d = docs_[doc];
  const note::Metadata& rec = *d.record;
  if (!rec.title.empty()) {
    names_.titles[unicode::ToLower(rec.title)].insert(rec.identifier);
  }
  for (const std::string& a : rec.aliases) {
    if (!a.empty()) names_.aliases[unicode::ToLower(a)].insert(rec.identifier);
  }
  if (!rec.path.empty()) names_.paths[path::Clean(rec.path)] = rec.identifier;
  if (!d.links.empty()) names_.linking.insert(doc);
}

// Takes back what AddNamesLocked entered, using the same lower-casing and path cleaning, so a
// change to the keys must be made in both. The record must still be there.
void NoteIndex::DropNamesLocked(uint32_t doc) {
  const note::Metadata& rec = *docs_[doc].record;
  auto drop = [&](std::unordered_map<std::string, std::set<std::string>>& m,
                  const std::string& name) {
    auto it = m.find(unicode::ToLower(name));
    if (it == m.end()) return;
    it->second.erase(rec.identifier);
    if (it->second.empty()) m.erase(it);
  };
  if (!rec.title.empty()) drop(names_.titles, rec.title);
  for (const std::string& a : rec.aliases) {
    if (!a.empty()) drop(names_.aliases, a);
  }
  if (!rec.path.empty()) {
    auto it = names_.paths.find(path::Clean(rec.path));
    // Another note may have been entered under the same path since; its entry must outlast the
    // removal of this one.
    if (it != names_.paths.end() && it->second == rec.identifier) {
      names_.paths.erase(it);
    }
  }
  names_.linking.erase(doc);
}

// The caller holds mu_ exclusively. The number stays in the word lists, and queries skip it by its
// live flag until CompactLocked takes it out. An unknown identifier changes nothing.
void NoteIndex::RemoveLocked(const std::string& identifier) {
  auto it = by_id_.find(identifier);
  if (it == by_id_.end()) return;
  // The names go first, while by_id_ still leads to the number and the record is at hand.
  DropNamesLocked(it->second);
  Doc& d = docs_[it->second];
  d.live = false;
  d.links.clear();
  d.links.shrink_to_fit();
  by_id_.erase(it);
  ++dead_;
  {
    std::lock_guard<std::mutex> lock(resolved_mu_);
    resolved_.reset();
  }
  // Compaction walks every word list, so it waits for enough dead. With 10,000 notes live it runs
  // at 2,501 dead; with 2,000 live the quarter is only 500, and the floor makes it wait for 1,025.
  if (dead_ > 1024 && dead_ > by_id_.size() / 4) CompactLocked();
}

// Rewrites each list without the dead and drops words left with no note. The numbers do not shift,
// so by_id_ and names_.linking stay valid, and docs_ does not get shorter.
void NoteIndex::CompactLocked() {
  for (auto it = postings_.begin(); it != postings_.end();) {
    DocList kept;
    it->second.ForEach([&](uint32_t d) {
      if (docs_[d].live) kept.Append(d);
    });
    if (kept.empty()) {
      it = postings_.erase(it);
    } else {
      kept.Shrink();
      it->second = std::move(kept);
      ++it;
    }
  }
  // The dead keep their numbers, but not their records.
  for (Doc& d : docs_) {
    if (!d.live) d.record.reset();
  }
  // dead_ counts the dead since the last compaction, not all dead entries in docs_.
  dead_ = 0;
}

// During a build the change is queued for the builder. Otherwise the file is read before mu_ is
// taken, so queries are not held up by the disk.
void NoteIndex::Update(std::shared_ptr<const note::Metadata> record) {
  if (!record) return;
  {
    std::lock_guard<std::mutex> lock(build_mu_);
    if (building_) {
      // The pair builds its first member before its second, so the identifier is copied before the
      // record that owns it is moved.
      pending_.emplace_back(record->identifier, std::move(record));
      return;
    }
  }
  Read read = ReadNote(*record);
  std::unique_lock lock(mu_);
  ApplyLocked(std::move(record), std::move(read));
}

void NoteIndex::Remove(const std::string& identifier) {
  {
    std::lock_guard<std::mutex> lock(build_mu_);
    if (building_) {
      // A null record in the queue stands for a removal.
      pending_.emplace_back(identifier, nullptr);
      return;
    }
  }
  std::unique_lock lock(mu_);
  RemoveLocked(identifier);
}

// Returns as soon as the builder thread is started; WaitReady tells when it is done. A build
// already running is waited for first, so two do not overlap.
void NoteIndex::Rebuild(note::Results records, std::string notes_dir,
                        unsigned threads) {
  std::unique_lock<std::mutex> lock(build_mu_);
  build_cv_.wait(lock, [&] { return !building_; });
  // The earlier thread is finished but still joinable, and assigning over a joinable std::thread
  // would end the program.
  if (builder_.joinable()) builder_.join();
  // Set before the lock is released, so that Update and Remove queue their changes from here on.
  building_ = true;
  pending_.clear();
  uint64_t generation = ++generation_;
  builder_ =
      std::thread([this, records = std::move(records),
                   dir = std::move(notes_dir), threads, generation]() mutable {
        Build(std::move(records), std::move(dir), threads, generation);
      });
}

void NoteIndex::BuildNow(note::Results records, std::string notes_dir,
                         unsigned threads) {
  Rebuild(std::move(records), std::move(notes_dir), threads);
  WaitReady();
}

// Must not be called with mu_ held, or from the builder: the build needs mu_ to finish, and the
// wait would not end.
void NoteIndex::WaitReady() {
  std::unique_lock<std::mutex> lock(build_mu_);
  build_cv_.wait(lock, [&] { return !building_; });
}

// Runs on the builder thread. The new index is made in local variables without mu_, put in place
// in one step, and then brought up to date from the queue.
void NoteIndex::Build(note::Results records, std::string notes_dir,
                      unsigned threads, uint64_t generation) {
  (void)generation;
  const size_t n = records.size();
  std::vector<Doc> docs(n);
  using Local = std::unordered_map<std::string, std::vector<uint32_t>>;
  // Each thread reads one stretch of the notes, so that its lists, and
  // the lists of the threads one after another, are in document order.
  const unsigned parts = std::max(1u, std::min(threads, Threads(n)));
  std::vector<Local> locals(parts);
  std::atomic<unsigned> next_part{0};
  auto read_part = [&](unsigned part) {
    // Each stretch has its own map and its own range of docs, so the threads write without a lock.
    Local& local = locals[part];
    local.reserve(size_t{1} << 15);
    // The stretches meet without gap or overlap: 202 notes in 4 parts give 0-50, 50-101, 101-151
    // and 151-202, each end excluded.
    const size_t from = n * part / parts, to = n * (part + 1) / parts;
    for (size_t i = from; i < to; ++i) {
      const auto& rec = records[i];
      docs[i].record = rec;
      if (!rec) {
        // A null record still takes up its number, so that numbers keep matching positions in
        // records.
        docs[i].live = false;
        continue;
      }
      Read r = ReadNote(*rec);
      for (std::string& w : r.words) {
        local[std::move(w)].push_back(static_cast<uint32_t>(i));
      }
      docs[i].links = std::move(r.links);
    }
  };
  // A thread takes stretches until none is left: when fewer threads could
  // be made, the others read the rest.
  auto work = [&] {
    for (unsigned part; (part = next_part.fetch_add(1)) < parts;) {
      read_part(part);
    }
  };
  RunOn(parts, work);

  Postings postings;
  // The maps are merged in the order of their stretches, which gives Append its rising numbers.
  // Each list and map is freed once merged, to keep the peak of memory down.
  for (Local& local : locals) {
    for (auto& [word, list] : local) {
      DocList& into = postings[word];
      for (uint32_t d : list) into.Append(d);
      std::vector<uint32_t>().swap(list);
    }
    Local().swap(local);
  }
  for (auto& [word, list] : postings) list.Shrink();
  std::unordered_map<std::string, uint32_t> by_id;
  by_id.reserve(n);
  size_t dead = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!docs[i].live) {
      ++dead;
      continue;
    }
    // The first record of an identifier is the note; a later one is dead.
    if (!by_id.emplace(docs[i].record->identifier, i).second) {
      docs[i].live = false;
      ++dead;
    }
  }

  std::vector<std::pair<std::string, std::shared_ptr<const note::Metadata>>>
      pending;
  {
    // Everything is replaced under one exclusive lock, so a reader sees the old index or the new
    // one, not a mixture.
    std::unique_lock lock(mu_);
    docs_ = std::move(docs);
    postings_ = std::move(postings);
    by_id_ = std::move(by_id);
    names_ = Names();
    // Names are entered from by_id_, so dead records get none. docs_ must already be in place,
    // since AddNamesLocked reads it.
    for (const auto& [id, d] : by_id_) AddNamesLocked(d);
    notes_dir_ = std::move(notes_dir);
    dead_ = dead;
    std::lock_guard<std::mutex> rl(resolved_mu_);
    resolved_.reset();
  }
  // What the threads' lists took is given back to the system.
  ::malloc_trim(0);
  // Changes made during the build are applied in their order; new ones
  // may still come while these are read, so the build ends only when
  // none is left.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(build_mu_);
      // The queue is found empty and building_ cleared under one lock. A change arriving later
      // sees building_ false and applies itself, so none is lost between the two.
      if (pending_.empty()) {
        building_ = false;
        build_cv_.notify_all();
        return;
      }
      // Taking the whole queue lets build_mu_ go while files are read, so Update and Remove can go
      // on queueing.
      pending.swap(pending_);
    }
    for (auto& [id, record] : pending) {
      if (record) {
        // Read before mu_ is taken, because ReadNote may lock mu_ itself.
        Read read = ReadNote(*record);
        std::unique_lock lock(mu_);
        ApplyLocked(std::move(record), std::move(read));
      } else {
        std::unique_lock lock(mu_);
        RemoveLocked(id);
      }
    }
    pending.clear();
  }
}

// The caller holds mu_, shared or exclusive. The result is ascending and holds live notes only, as
// Intersect and the readers of docs_[d].record need.
std::vector<uint32_t> NoteIndex::WordDocsLocked(std::string_view word) const {
  std::vector<uint32_t> out;
  auto keep = [&](const DocList& list) {
    list.ForEach([&](uint32_t d) {
      if (docs_[d].live) out.push_back(d);
    });
  };
  if (note::IsCjkWord(word)) {
    size_t len = 1;
    unicode::Decode(word, 0, &len);
    // Decode gives the length of the first character; when that is the whole word, there is no
    // pair to look up. Every indexed word is then scanned, and a note may turn up through several
    // pairs, hence the SortUnique.
    if (len == word.size()) {
      // One character is found inside the pairs it stands in.
      for (const auto& [w, list] : postings_) {
        if (w.starts_with(word) || w.ends_with(word)) keep(list);
      }
      SortUnique(out);
      return out;
    }
  }
  auto it = postings_.find(word);
  if (it != postings_.end()) keep(it->second);
  return out;
}

std::vector<uint32_t> NoteIndex::PrefixDocsLocked(
    std::string_view prefix) const {
  std::vector<uint32_t> out;
  // The words are in sorted order, so those with the prefix stand together: for "car" the walk
  // takes "car", "card" and "care" and stops at "cat".
  for (auto it = postings_.lower_bound(prefix);
       it != postings_.end() && it->first.starts_with(prefix); ++it) {
    it->second.ForEach([&](uint32_t d) {
      if (docs_[d].live) out.push_back(d);
    });
  }
  SortUnique(out);
  return out;
}

std::vector<uint32_t> NoteIndex::AllLiveLocked() const {
  std::vector<uint32_t> out;
  out.reserve(by_id_.size());
  for (const auto& [id, d] : by_id_) out.push_back(d);
  // by_id_ is a hash map, so its numbers come out in no useful order.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives a superset of the matches: Find still runs the expression over each candidate's text.
// Wherever the pieces cannot narrow the search, all live notes are returned, which costs time but
// loses no match.
std::vector<uint32_t> NoteIndex::RegexCandidatesLocked(
    const note::Filter& f) const {
  // The literal pieces that any match must hold, as RE2 works them out.
  // Each ASCII run of letters and digits in such a piece lies inside one
  // word of the text, which folding leaves as it is (lower-cased), so the
  // notes that may match are among those with a word that holds the
  // longest run of one of the pieces.
  re2::FilteredRE2 filtered(3);
  int id = 0;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(false);
  if (filtered.Add(f.pattern(), opts, &id) != re2::RE2::NoError) {
    return AllLiveLocked();
  }
  std::vector<std::string> atoms;
  filtered.Compile(&atoms);
  std::vector<int> matched;
  // Asked with no atoms found, RE2 names the expressions that could match even so. If ours is
  // among them, a note without any of the pieces may match, and the lists cannot rule it out.
  filtered.AllPotentials({}, &matched);
  if (atoms.empty() || !matched.empty()) return AllLiveLocked();
  std::vector<uint32_t> out;
  // Notes are gathered for any one of the atoms, not for all, since alternatives such as "foo|bar"
  // need only one.
  for (const std::string& atom : atoms) {
    std::string_view best;
    for (size_t i = 0; i < atom.size();) {
      if (static_cast<unsigned char>(atom[i]) >= 0x80) return AllLiveLocked();
      size_t j = i;
      while (j < atom.size() &&
             std::isalnum(static_cast<unsigned char>(atom[j]))) {
        ++j;
      }
      // For the atom "ab-cdef" the run "ab" is taken first, then replaced by the longer "cdef".
      if (j - i > best.size()) best = std::string_view(atom).substr(i, j - i);
      i = j == i ? i + 1 : j;
    }
    if (best.empty()) return AllLiveLocked();
    for (const auto& [w, list] : postings_) {
      // The run may lie anywhere in a word, as "cdef" does in "abcdefg", so every indexed word is
      // looked at.
      if (w.find(best) == std::string::npos) continue;
      list.ForEach([&](uint32_t d) {
        if (docs_[d].live) out.push_back(d);
      });
    }
  }
  SortUnique(out);
  return out;
}

// Reads each record's file and keeps those that pass check, which runs on several threads at once
// and must allow it. mu_ is not needed: the shared pointers keep the records alive.
IndexHits NoteIndex::Check(
    const std::vector<std::shared_ptr<const note::Metadata>>& records,
    const std::function<bool(std::string_view text)>& check,
    std::chrono::steady_clock::time_point deadline) {
  // Bytes rather than vector<bool>, whose neighbouring elements share storage and could not be
  // written from several threads.
  std::vector<char> hit(records.size(), 0);
  std::atomic<size_t> next{0};
  std::atomic<bool> cut{false};
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= records.size()) return;
      // The time is looked at before each file, so a file already begun is finished. Hits found so
      // far are still returned, with cut set.
      if (std::chrono::steady_clock::now() >= deadline) {
        cut = true;
        return;
      }
      bool big = false;
      std::string text = ReadText(records[i]->path, kMaxTextBytes, &big);
      hit[i] = check(text);
    }
  };
  RunOn(Threads(records.size()), work);
  IndexHits out;
  out.cut = cut.load();
  // Hits are gathered by position, so their order does not depend on which thread finished first.
  for (size_t i = 0; i < records.size(); ++i) {
    if (hit[i]) out.records.push_back(records[i]);
  }
  return out;
}

void NoteIndex::FillRecordsLocked(IndexHits& hits) const {
  hits.records.clear();
  for (const std::string& id : hits.ids) {
    auto it = by_id_.find(id);
    // An identifier no longer indexed gets a null record, so that records[i] still belongs to
    // ids[i].
    hits.records.push_back(it == by_id_.end() ? nullptr
                                              : docs_[it->second].record);
  }
}

IndexHits NoteIndex::Find(const note::Filter& f,
                          std::chrono::steady_clock::time_point deadline) {
  // Waited for before mu_ is taken, since the build needs mu_ itself.
  WaitReady();
  const std::string& field = f.field();
  IndexHits out;
  if (field == "links" || field == "linkedby" || field == "is") {
    if (field == "links") {
      out.ids = Backlinks(f.value());
    } else if (field == "linkedby") {
      out.ids = Outlinks(f.value());
    } else if (f.value() == "orphan") {
      out.ids = Orphans();
    }
    // The identifiers above were fetched before this lock, so a note may have gone in between;
    // FillRecordsLocked then leaves its record null.
    std::shared_lock lock(mu_);
    if (field == "is" && f.value() == "broken") {
      const Resolved& r = ResolvedLocked();
      out.ids.assign(r.broken_ids.begin(), r.broken_ids.end());
      std::sort(out.ids.begin(), out.ids.end());
    }
    FillRecordsLocked(out);
    return out;
  }
  std::vector<std::shared_ptr<const note::Metadata>> candidates;
  {
    std::shared_lock lock(mu_);
    std::vector<uint32_t> docs;
    switch (f.text_mode()) {
      case note::TextMode::kWord:
        docs = WordDocsLocked(f.words()[0]);
        break;
      case note::TextMode::kPrefix:
        docs = PrefixDocsLocked(f.words()[0]);
        break;
      case note::TextMode::kPhrase:
        for (size_t i = 0; i < f.words().size(); ++i) {
          std::vector<uint32_t> more = WordDocsLocked(f.words()[i]);
          // Keeps only notes that hold every word of the phrase. The loop ends as soon as none is
          // left, since further words could not bring any back.
          docs = i == 0 ? std::move(more) : Intersect(docs, more);
          if (docs.empty()) break;
        }
        break;
      case note::TextMode::kRegex:
        docs = RegexCandidatesLocked(f);
        break;
    }
    // The lists tell which notes hold a word, not where it stands. A word or prefix is thus
    // answered from them alone, while phrases and expressions need the text read again.
    const bool verify = f.text_mode() == note::TextMode::kPhrase ||
                        f.text_mode() == note::TextMode::kRegex;
    if (!verify) out.records.reserve(docs.size());
    for (uint32_t d : docs) {
      const auto& rec = docs_[d].record;
      if (!verify) {
        out.records.push_back(rec);
      } else if (IsTextNote(rec->path)) {
        // The shared pointer is copied so that the files can be read after mu_ is released.
        candidates.push_back(rec);
      }
    }
    if (!verify) return out;
  }
  if (f.text_mode() == note::TextMode::kPhrase) {
    const std::vector<std::string>& phrase = f.words();
    return Check(
        candidates,
        [&](std::string_view text) {
          thread_local note::WordReader reader;
          // The last words read, in a ring of strings that keep their
          // room from one file to the next; the reading stops at the
          // first run of the phrase.
          const size_t k = phrase.size();
          thread_local std::vector<std::string> ring;
          // The ring only grows. After a longer phrase it has spare slots, which do no harm
          // because the indexes are taken modulo k.
          if (ring.size() < k) ring.resize(k);
          size_t seen = 0;
          return !reader.ReadWhile(text, [&](std::string_view w) {
            ring[seen % k].assign(w);
            ++seen;
            if (seen < k) return true;
            for (size_t j = 0; j < k; ++j) {
              // The oldest of the last k words is at (seen - k) % k. With k = 3 and 5 words seen,
              // slots 2, 0 and 1 are compared with the phrase in that order.
              if (ring[(seen - k + j) % k] != phrase[j]) return true;
            }
            // Returning false stops the reading at a match, and the negation outside turns that
            // into a hit.
            return false;
          });
        },
        deadline);
  }
  // One compiled expression serves all the threads; RE2 allows matching on a shared object.
  const re2::RE2* re = f.regex();
  return Check(
      candidates,
      [&](std::string_view text) { return re2::RE2::PartialMatch(text, *re); },
      deadline);
}

// An estimate, not a measurement: each word and each identifier is charged a flat 64 bytes for its
// map entry, and the records and names_ are not counted.
size_t NoteIndex::MemoryBytes() {
  WaitReady();
  std::shared_lock lock(mu_);
  size_t bytes = docs_.capacity() * sizeof(Doc);
  for (const auto& [w, list] : postings_) {
    bytes += 64 + w.capacity() + list.Bytes();
  }
  for (const Doc& d : docs_) {
    for (const note::Link& l : d.links) {
      bytes += sizeof(l) + l.target.capacity() + l.text.capacity();
    }
  }
  bytes += by_id_.size() * 64;
  return bytes;
}

}  // namespace tavelo::service
