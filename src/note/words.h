// The words of a note's text as the text index and the text search see
// them. A word is a run of letters, combining marks and digits of any
// script; everything else separates words. Words are compared in a folded
// form: Unicode case folding, then the transliteration to ASCII that file
// names use ("Any-Latin; Latin-ASCII"), so "Café", "CAFE" and "café" are
// one word, and so are "Москва" and "moskva".
//
// Chinese, Japanese and Korean text has no spaces between words. A run of
// Han, Hiragana, Katakana or Hangul characters is read as its overlapping
// pairs of characters ("東京都" gives "東京", "京都"), a run of one as that
// character: any word of two characters or more is then found as the pairs
// it is made of, standing next to each other, without a dictionary whose
// cuts would differ between a query and the sentence it occurs in.
//
// A WordReader keeps the folded forms of the non-ASCII words it met; one
// instance belongs to one thread at a time.
#ifndef TAVELO_NOTE_WORDS_H_
#define TAVELO_NOTE_WORDS_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavelo::note {

class WordReader {
 public:
  WordReader() = default;
  WordReader(const WordReader&) = delete;
  WordReader& operator=(const WordReader&) = delete;

  // Calls emit with every word of text in order, folded; the view is good
  // for that call only. Bytes that are not UTF-8 separate words.
  void Read(std::string_view text,
            const std::function<void(std::string_view word)>& emit);

  // The same, until emit returns false; whether the whole text was read.
  bool ReadWhile(std::string_view text,
                 const std::function<bool(std::string_view word)>& emit);

  // The folded words of text, in order.
  std::vector<std::string> Words(std::string_view text);

 private:
  std::string_view Fold(std::string_view word);

  std::string buf_;
  // Folded forms of non-ASCII words; bounded so that an odd text cannot
  // grow it without end.
  std::unordered_map<std::string, std::string> folded_;
};

// Whether the folded word is one of the character pairs (or single
// characters) that stand for Chinese, Japanese or Korean text.
bool IsCjkWord(std::string_view word);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_WORDS_H_
