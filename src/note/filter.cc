// Filter terms: "[!][field:]value", where value is matched literally and
// case-insensitively, or as a regular expression when it stands between
// slashes; the text and link terms are only parsed here.

#include "note/filter.h"

#include <re2/re2.h>

#include <algorithm>

#include "note/words.h"

namespace tavelo::note {

namespace {

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Strips each quote at either end, of either kind and paired or not; quotes inside stay. The
// result is a view into the bytes of s and may be empty.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && IsQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsQuote(s.back())) s.remove_suffix(1);
  return s;
}

bool Matches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(text, re);
}

// The (?i) in front covers the whole pattern, alternatives included. Logging is off because a bad
// pattern goes back to the caller as an error.
Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>("(?i)" + pattern, opts);
  if (!re->ok()) return Fail("invalid regex: {}", re->error());
  return re;
}

// The size check keeps a lone "/" from counting as both slashes; "//" passes and holds an empty
// pattern.
bool IsRegexValue(std::string_view v) {
  return v.size() >= 2 && v.front() == '/' && v.back() == '/';
}

Result<> ParseText(std::string_view arg, std::string_view raw, TextMode* mode,
                   std::vector<std::string>* words, std::string* pattern,
                   std::shared_ptr<const re2::RE2>* re) {
  // This has to look at raw before TrimQuotes removes the evidence. An opening quote turns off
  // both the regex and the prefix reading, so text:"/a/" is searched as words.
  const bool quoted = !raw.empty() && IsQuote(raw.front());
  std::string_view value = TrimQuotes(raw);
  if (!quoted && IsRegexValue(value)) {
    *mode = TextMode::kRegex;
    *pattern = std::string(value.substr(1, value.size() - 2));
    auto compiled = Compile(*pattern);
    if (!compiled) return Fail(compiled.error());
    *re = std::move(*compiled);
    return {};
  }
  bool prefix = !quoted && value.ends_with('*');
  // The star goes before the value is split into words: pre* leaves the one word pre, while a b*
  // leaves two and fails below.
  if (prefix) value.remove_suffix(1);
  WordReader reader;
  *words = reader.Words(value);
  if (words->empty()) return Fail("no word in {}", arg);
  if (prefix) {
    if (words->size() != 1) return Fail("prefix must be one word: {}", arg);
    *mode = TextMode::kPrefix;
  } else {
    *mode = words->size() == 1 ? TextMode::kWord : TextMode::kPhrase;
  }
  return {};
}

}  // namespace

Result<Filter> NewFilter(std::string_view arg) {
  // The field group is optional, so a term with some other field, or with nothing after its colon,
  // still matches, with field empty and the whole term in raw. The .+ needs a character, so raw is
  // never empty after a match and raw.front() below is valid.
  static const re2::RE2 term_re(
      R"(^(?:(date|title|tag|text|links|linkedby|is):)?(.+)$)");
  static const re2::RE2 field_re(R"(^([a-z]+):)");

  Filter f;
  if (!arg.empty() && arg.front() == '!') {
    f.negate_ = true;
    arg.remove_prefix(1);
  }

  std::string field, raw;
  if (!re2::RE2::FullMatch(arg, term_re, &field, &raw))
    return Fail("invalid filter syntax: {}", arg);
  std::string other;
  static constexpr std::string_view kKnown[] = {
      "date", "title", "tag", "text", "links", "linkedby", "is"};
  // foo:x fails here, while title: with nothing after it is let through as a bare search for the
  // text "title:". A prefix that is not all lower-case letters, as in 10:30, does not fit field_re
  // and is searched as it stands.
  if (field.empty() && re2::RE2::PartialMatch(arg, field_re, &other) &&
      std::find(std::begin(kKnown), std::end(kKnown), other) ==
          std::end(kKnown)) {
    return Fail("unknown term {}", Quote(other + ":"));
  }

  if (field == "text") {
    auto parsed =
        ParseText(arg, raw, &f.text_mode_, &f.words_, &f.pattern_, &f.re_);
    if (!parsed) return Fail(parsed.error());
    f.field_ = std::move(field);
    return f;
  }
  if (field == "links" || field == "linkedby") {
    std::string_view id = TrimQuotes(raw);
    if (!IsIdentifier(id)) return Fail("not a note identifier: {}", id);
    f.field_ = std::move(field);
    f.value_ = std::string(id);
    return f;
  }
  if (field == "is") {
    std::string_view what = TrimQuotes(raw);
    if (what != "orphan" && what != "broken") {
      return Fail("unknown is: value {}", Quote(what));
    }
    f.field_ = std::move(field);
    f.value_ = std::string(what);
    return f;
  }

  // Quotes come off before the slash test, so unlike in a text term a quoted value can still be a
  // regex: title:"/a b/" is one.
  std::string_view value = TrimQuotes(raw);
  if (field == "title" && value.find(' ') != std::string_view::npos &&
      !IsQuote(raw.front()))
    return Fail("title with spaces must be quoted: {}", arg);

  std::string pattern;
  if (IsRegexValue(value))
    pattern = std::string(value.substr(1, value.size() - 2));
  else if (value != "/")
    pattern = re2::RE2::QuoteMeta(value);
  // A lone "/" is both the opening and the closing slash: an empty pattern.

  auto re = Compile(pattern);
  if (!re) return Fail(re.error());

  f.field_ = std::move(field);
  f.re_ = std::move(*re);
  return f;
}

bool NeedsIndex(const Filter& f) {
  const FilterField& field = f.field();
  return field == "text" || field == "links" || field == "linkedby" ||
         field == "is";
}

// A term that needs the index gives false even when negated, because the early return comes before
// negate_ is applied.
bool IsMatch(const Filter& f, const Metadata& n) {
  // A Filter that NewFilter did not make has no pattern and accepts
  // nothing, like one with an unknown field.
  if (!f.re_ || NeedsIndex(f)) return false;
  const re2::RE2& re = *f.re_;
  auto any_tag = [&] {
    for (const auto& t : n.tags)
      if (Matches(re, t)) return true;
    return false;
  };

  bool found;
  if (f.field_.empty())
    found = Matches(re, n.identifier) || Matches(re, n.title) || any_tag();
  else if (f.field_ == "date")
    found = Matches(re, n.identifier);
  else if (f.field_ == "title")
    found = Matches(re, n.title);
  else if (f.field_ == "tag")
    found = any_tag();
  else
    return false;
  // Negation applies to the combined result: !work passes only a note whose identifier, title and
  // tags all miss, and !tag:x passes a note without tags.
  return found != f.negate_;
}

}  // namespace tavelo::note
