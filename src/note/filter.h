// One compiled term of a search: an optional field, a pattern and a
// negation. On the record's fields (date, title, tag, or all three for a
// bare term) a plain value matches itself literally anywhere in the field,
// case-insensitively, and a value between slashes is an RE2 regular
// expression.
//
// The other terms ask about what is inside the notes, which only the text
// index knows; IsMatch cannot decide them and the note service answers
// them (NeedsIndex tells which):
//   text:word      the word, in any case and with or without accents
//   text:pre*      a word that begins so
//   text:"a b"     the words next to each other (line breaks between
//                  them count as blanks); a value of several words
//                  without quotes is a phrase too ("text:東京都")
//   text:/re/      an RE2 expression over the whole text, any case
//   links:ID       notes that link to note ID
//   linkedby:ID    notes that note ID links to
//   is:orphan      notes no other note links to
//   is:broken      notes with a link that names no note
// Any term may be negated with a leading "!".
#ifndef TAVELO_NOTE_FILTER_H_
#define TAVELO_NOTE_FILTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/metadata.h"

namespace re2 {
class RE2;
}

namespace tavelo::note {

// "", "date", "title", "tag", "text", "links", "linkedby" or "is".
using FilterField = std::string;

// What a text term asks for.
enum class TextMode { kWord, kPrefix, kPhrase, kRegex };

// Immutable once made; may be shared by any number of threads.
class Filter {
 public:
  const FilterField& field() const { return field_; }
  bool negate() const { return negate_; }

  // For text terms: the mode, the folded words (one for kWord and
  // kPrefix, the prefix without its "*"), and the compiled expression and
  // its source for kRegex.
  TextMode text_mode() const { return text_mode_; }
  const std::vector<std::string>& words() const { return words_; }
  const re2::RE2* regex() const { return re_.get(); }
  const std::string& pattern() const { return pattern_; }
  // For links and linkedby: the identifier; for is: "orphan" or "broken".
  const std::string& value() const { return value_; }

 private:
  friend Result<Filter> NewFilter(std::string_view arg);
  friend bool IsMatch(const Filter& f, const Metadata& n);

  FilterField field_;
  std::shared_ptr<const re2::RE2> re_;
  bool negate_ = false;
  TextMode text_mode_ = TextMode::kWord;
  std::vector<std::string> words_;
  std::string pattern_;
  std::string value_;
};

// Compiles one filter term; errors "invalid filter syntax: %s",
// "title with spaces must be quoted: %s", "invalid regex: %v", "unknown
// term %q" for a lower-case field that is none of the above, "no word in
// %s" for a text term without a word, "prefix must be one word: %s",
// "not a note identifier: %s" and "unknown is: value %q".
Result<Filter> NewFilter(std::string_view arg);

// Whether the term is one that the text index answers.
bool NeedsIndex(const Filter& f);

// Whether note n passes term f; false for a term that NeedsIndex.
bool IsMatch(const Filter& f, const Metadata& n);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_FILTER_H_
