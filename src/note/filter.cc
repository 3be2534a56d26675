// Filter terms: "[!][field:]value", where value is matched literally and
// case-insensitively, or as a regular expression when it stands between
// slashes.

#include "note/filter.h"

#include <re2/re2.h>

namespace tavelo::note {

namespace {

bool IsQuote(char c) { return c == '"' || c == '\''; }

std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && IsQuote(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsQuote(s.back())) s.remove_suffix(1);
  return s;
}

bool Matches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(text, re);
}

}  // namespace

Result<Filter> NewFilter(std::string_view arg) {
  static const re2::RE2 term_re(R"(^(?:(date|title|tag):)?(.+)$)");

  Filter f;
  if (!arg.empty() && arg.front() == '!') {
    f.negate_ = true;
    arg.remove_prefix(1);
  }

  std::string field, raw;
  if (!re2::RE2::FullMatch(arg, term_re, &field, &raw))
    return Fail("invalid filter syntax: {}", arg);

  std::string_view value = TrimQuotes(raw);
  if (field == "title" && value.find(' ') != std::string_view::npos &&
      !IsQuote(raw.front()))
    return Fail("title with spaces must be quoted: {}", arg);

  std::string pattern;
  if (value.size() >= 2 && value.front() == '/' && value.back() == '/')
    pattern = std::string(value.substr(1, value.size() - 2));
  else if (value != "/")
    pattern = re2::RE2::QuoteMeta(value);
  // A lone "/" is both the opening and the closing slash: an empty pattern.

  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>("(?i)" + pattern, opts);
  if (!re->ok()) return Fail("invalid regex: {}", re->error());

  f.field_ = std::move(field);
  f.re_ = std::move(re);
  return f;
}

bool IsMatch(const Filter& f, const Metadata& n) {
  // A Filter that NewFilter did not make has no pattern and accepts
  // nothing, like one with an unknown field.
  if (!f.re_) return false;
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
  return found != f.negate_;
}

}  // namespace tavelo::note
