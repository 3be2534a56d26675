// Reading words: ASCII is classified and lower-cased by hand, the rest
// through ICU's character properties, case folding and transliteration.

#include "note/words.h"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <memory>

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

// One transliterator per thread: ICU's are not safe for concurrent use.
icu::Transliterator* ThreadTransliterator() {
  thread_local std::unique_ptr<icu::Transliterator> t = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> made(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII",
                                            UTRANS_FORWARD, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return t.get();
}

std::string FoldSlow(std::string_view word) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  u.foldCase();
  if (icu::Transliterator* t = ThreadTransliterator()) t->transliterate(u);
  // Transliteration may bring capitals back ("Æ" reads "AE").
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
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
  auto it = folded_.find(std::string(word));
  if (it != folded_.end()) return it->second;
  if (folded_.size() >= kMaxFolded) folded_.clear();
  return folded_.emplace(std::string(word), FoldSlow(word)).first->second;
}

void WordReader::Read(std::string_view text,
                      const std::function<void(std::string_view word)>& emit) {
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
  for (size_t i = 0; i < text.size();) {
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
  end_word(text.size());
  end_cjk();
}

std::vector<std::string> WordReader::Words(std::string_view text) {
  std::vector<std::string> out;
  Read(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

}  // namespace tavelo::note
