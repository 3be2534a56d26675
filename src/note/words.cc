// Reading words: ASCII is classified and lower-cased by hand, the rest
// through ICU's character properties, case folding and transliteration.

#include "note/words.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/unicode.h"

namespace tavelo::note {
namespace {

constexpr size_t kMaxFolded = 1 << 16;

enum class Class { kSpace, kWord, kCjk };

bool IsCjk(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA ||
         script == USCRIPT_KATAKANA || script == USCRIPT_HANGUL;
}

Class ClassOf(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   (c >= '0' && c <= '9')
               ? Class::kWord
               : Class::kSpace;
  }
  if (c == 0xFFFD) return Class::kSpace;
  const UChar32 u = static_cast<UChar32>(c);
  const int8_t type = u_charType(u);
  const bool word = u_isalnum(u) || type == U_NON_SPACING_MARK ||
                    type == U_COMBINING_SPACING_MARK ||
                    type == U_ENCLOSING_MARK;
  if (!word) return Class::kSpace;
  // The prolonged sound mark and the iteration marks belong to the
  // scripts they follow.
  if (IsCjk(c) || c == 0x30FC || c == 0x3005) return Class::kCjk;
  return Class::kWord;
}

std::unique_ptr<icu::Transliterator> MakeTransliterator(const char* id) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> made(
      icu::Transliterator::createInstance(id, UTRANS_FORWARD, status));
  if (U_FAILURE(status)) made.reset();
  return made;
}

// One transliterator of each kind per thread: ICU's are not safe for
// concurrent use. A word in Latin letters needs only the second step of
// "Any-Latin; Latin-ASCII", which is many times faster than both.
icu::Transliterator* ThreadTransliterator(bool latin) {
  thread_local std::unique_ptr<icu::Transliterator> any =
      MakeTransliterator("Any-Latin; Latin-ASCII");
  thread_local std::unique_ptr<icu::Transliterator> from_latin =
      MakeTransliterator("Latin-ASCII");
  return latin ? from_latin.get() : any.get();
}

bool AllLatin(std::string_view word) {
  for (size_t i = 0; i < word.size();) {
    size_t len = 1;
    char32_t c = unicode::Decode(word, i, &len);
    i += len;
    if (c < 0x80) continue;
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status)) return false;
    if (script != USCRIPT_LATIN && script != USCRIPT_COMMON &&
        script != USCRIPT_INHERITED) {
      return false;
    }
  }
  return true;
}

// The folded forms of the words that any reader met, so that a word is
// transliterated once in the process whatever thread meets it.
struct SharedFolds {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> folded;  // guarded by mu
};

SharedFolds& Shared() {
  static SharedFolds* s = new SharedFolds;
  return *s;
}

constexpr size_t kMaxShared = size_t{1} << 20;

std::string FoldSlow(std::string_view word) {
  SharedFolds& shared = Shared();
  {
    std::shared_lock lock(shared.mu);
    auto it = shared.folded.find(std::string(word));
    if (it != shared.folded.end()) return it->second;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  u.foldCase();
  if (icu::Transliterator* t = ThreadTransliterator(AllLatin(word))) {
    t->transliterate(u);
  }
  // Transliteration may bring capitals back ("Æ" reads "AE").
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  std::unique_lock lock(shared.mu);
  if (shared.folded.size() >= kMaxShared) shared.folded.clear();
  shared.folded.emplace(word, out);
  return out;
}

// Below this code point every character is Latin (or Latin-1 signs, which
// never stand in a word), and folds on its own, whatever its neighbours:
// case folding first leaves no capital whose transliteration would look
// at the next letter.
constexpr char32_t kTableEnd = 0x250;

// The folded form of each character below kTableEnd, worked out once.
const std::vector<std::string>& FoldTable() {
  static const std::vector<std::string>* table = [] {
    auto* t = new std::vector<std::string>(kTableEnd);
    for (char32_t c = 0; c < kTableEnd; ++c) {
      std::string one;
      unicode::Append(&one, c);
      (*t)[c] = FoldSlow(one);
    }
    return t;
  }();
  return *table;
}

}  // namespace

bool IsCjkWord(std::string_view word) {
  if (word.empty()) return false;
  size_t len = 1;
  char32_t c = unicode::Decode(word, 0, &len);
  return c >= 0x80 && ClassOf(c) == Class::kCjk;
}

std::string_view WordReader::Fold(std::string_view word) {
  bool ascii = true;
  for (char c : word) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    buf_.assign(word);
    for (char& c : buf_) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return buf_;
  }
  // Latin words fold a character at a time from the table.
  const std::vector<std::string>& table = FoldTable();
  buf_.clear();
  bool latin = true;
  for (size_t i = 0; i < word.size();) {
    size_t len = 1;
    char32_t c = static_cast<unsigned char>(word[i]);
    if (c >= 0x80) c = unicode::Decode(word, i, &len);
    if (c >= kTableEnd) {
      latin = false;
      break;
    }
    buf_ += table[c];
    i += len;
  }
  if (latin) return buf_;
  auto it = folded_.find(std::string(word));
  if (it != folded_.end()) return it->second;
  if (folded_.size() >= kMaxFolded) folded_.clear();
  return folded_.emplace(std::string(word), FoldSlow(word)).first->second;
}

void WordReader::Read(std::string_view text,
                      const std::function<void(std::string_view word)>& emit) {
  ReadWhile(text, [&](std::string_view w) {
    emit(w);
    return true;
  });
}

bool WordReader::ReadWhile(
    std::string_view text,
    const std::function<bool(std::string_view word)>& emit_while) {
  bool going = true;
  auto emit = [&](std::string_view w) {
    if (going) going = emit_while(w);
  };
  size_t word_start = 0;
  bool in_word = false;
  // The start of the last CJK character of the run being read and its
  // length, or npos outside a run.
  size_t cjk_prev = std::string_view::npos, cjk_prev_len = 0;
  bool cjk_paired = false;
  auto end_cjk = [&] {
    if (cjk_prev != std::string_view::npos && !cjk_paired) {
      emit(text.substr(cjk_prev, cjk_prev_len));
    }
    cjk_prev = std::string_view::npos;
    cjk_paired = false;
  };
  auto end_word = [&](size_t end) {
    if (in_word) emit(Fold(text.substr(word_start, end - word_start)));
    in_word = false;
  };
  for (size_t i = 0; i < text.size() && going;) {
    size_t len = 1;
    char32_t c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) c = unicode::Decode(text, i, &len);
    switch (ClassOf(c)) {
      case Class::kWord:
        end_cjk();
        if (!in_word) {
          in_word = true;
          word_start = i;
        }
        break;
      case Class::kCjk:
        end_word(i);
        if (cjk_prev != std::string_view::npos) {
          emit(text.substr(cjk_prev, i + len - cjk_prev));
          cjk_paired = true;
        }
        cjk_prev = i;
        cjk_prev_len = len;
        break;
      case Class::kSpace:
        end_word(i);
        end_cjk();
        break;
    }
    i += len;
  }
  if (going) {
    end_word(text.size());
    end_cjk();
  }
  return going;
}

std::vector<std::string> WordReader::Words(std::string_view text) {
  std::vector<std::string> out;
  Read(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

}  // namespace tavelo::note
