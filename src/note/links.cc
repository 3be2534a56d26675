// Reading links line by line, with code blocks left out.

#include "note/links.h"

#include <cctype>

#include "base/strings.h"
#include "base/unicode.h"
#include "note/metadata.h"

namespace tavelo::note {
namespace {

// Only s is lowered, so prefix must be given in lower case; a capital letter in it would never
// match.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

// A Markdown fence: up to three spaces, then three or more backticks or
// tildes. The fence character and its count close the block.
bool Fence(std::string_view line, char* ch, size_t* count) {
  // The loop stops after three spaces, so on a line indented by four it rests on a space and the
  // line is no fence.
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return false;
  char c = line[i];
  size_t n = 0;
  while (i + n < line.size() && line[i + n] == c) ++n;
  // ch and count are written only on success, so a failed call leaves the caller's values as they
  // were.
  if (n < 3) return false;
  *ch = c;
  *count = n;
  return true;
}

std::string_view TrimmedLeft(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

// "%20" and the like in a Markdown link target.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there and be hexadecimal, which also keeps stoi from throwing: "a%20b"
    // gives "a b", while "100%" and "%zz" stay as written.
    if (s[i] == '%' && i + 2 < s.size() &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(
          std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether a Markdown target names a place on the web or in this page
// rather than a file.
bool IsExternal(std::string_view target) {
  // ReadLine cuts the target at "#" before it calls this, so a link to a heading of the same page
  // arrives here empty.
  if (target.empty() || target.front() == '#') return true;
  size_t colon = target.find(':');
  if (colon == std::string_view::npos) return false;
  // "scheme:" with letters only before it; "C:" does not occur here.
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    // A character that cannot stand in a scheme, such as a slash or a space, means the colon
    // belongs to a path: "sub/a:b.md" is a file.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return colon > 0;
}

// Tries the three link openers at each position. A link that is read is stepped over whole, so
// nothing inside it is read as a second link; elsewhere the scan moves on by one byte.
void ReadLine(std::string_view line, std::vector<Link>& out) {
  for (size_t i = 0; i < line.size();) {
    std::string_view rest = line.substr(i);
    // The prefix takes 7 bytes and the identifier 15, which makes the 22 that are kept as the text
    // and stepped over below.
    if (rest.starts_with("tavelo:") && rest.size() >= 7 + 15 &&
        IsIdentifier(rest.substr(7, 15))) {
      out.push_back({LinkKind::kTavelo, std::string(rest.substr(7, 15)),
                     std::string(rest.substr(0, 22))});
      i += 22;
      continue;
    }
    if (rest.starts_with("[[")) {
      size_t close = rest.find("]]", 2);
      if (close == std::string_view::npos) break;
      std::string_view inside = rest.substr(2, close - 2);
      std::string_view whole = rest.substr(0, close + 2);
      // The description goes first, then the search option: "file:a.org::*Top][text" becomes
      // "a.org::*Top" and then "a.org".
      if (StartsWithNoCase(inside, "file:")) {
        std::string_view target = inside.substr(5);
        if (size_t d = target.find("]["); d != std::string_view::npos) {
          target = target.substr(0, d);
        }
        if (size_t a = target.find("::"); a != std::string_view::npos) {
          target = target.substr(0, a);  // a search option inside the file
        }
        target = unicode::TrimSpace(target);
        if (!target.empty()) {
          out.push_back(
              {LinkKind::kFile, std::string(target), std::string(whole)});
        }
      } else if (inside.find("][") == std::string_view::npos &&
                 inside.find('[') == std::string_view::npos) {
        // When find gives npos, substr keeps the whole text. "Title#part|shown" becomes
        // "Title#part" and then "Title"; "#part" alone leaves nothing and is dropped below.
        std::string_view target = inside.substr(0, inside.find('|'));
        target = target.substr(0, target.find('#'));
        target = unicode::TrimSpace(target);
        // Org's links to the web and to identifiers of other tools.
        const bool elsewhere = target.find("://") != std::string_view::npos ||
                               StartsWithNoCase(target, "id:") ||
                               StartsWithNoCase(target, "mailto:");
        if (!target.empty() && !elsewhere) {
          out.push_back(
              {LinkKind::kWiki, std::string(target), std::string(whole)});
        }
      }
      i += close + 2;
      continue;
    }
    // A Markdown link is noticed at the middle, where its text ends and its target begins; the
    // opening bracket is looked up backwards once the target proves to be a file.
    if (rest.starts_with("](")) {
      size_t close = rest.find(')', 2);
      if (close == std::string_view::npos) break;
      std::string_view target = unicode::TrimSpace(rest.substr(2, close - 2));
      // Angle brackets let a path hold spaces: "<my note.md>" gives "my note.md", while a bare
      // target ends at its first space.
      if (target.starts_with('<') && target.ends_with('>')) {
        target = target.substr(1, target.size() - 2);
      } else if (size_t sp = target.find(' '); sp != std::string_view::npos) {
        target = target.substr(0, sp);  // a title follows
      }
      // The heading is cut before decoding, so an encoded "#" stays in the path: "a%23b.md#top"
      // gives "a#b.md".
      target = target.substr(0, target.find('#'));
      if (!IsExternal(target)) {
        // The nearest "[" at or before i opens the link. In "see [a](b.md)" i is 6, open 4 and
        // close 6, so the length is 6 + 6 + 1 - 4 = 9, all of "[a](b.md)".
        size_t open = line.rfind('[', i);
        std::string_view whole = open == std::string_view::npos
                                     ? rest.substr(0, close + 1)
                                     : line.substr(open, i + close + 1 - open);
        std::string decoded = PercentDecoded(target);
        if (!decoded.empty()) {
          out.push_back(
              {LinkKind::kFile, std::move(decoded), std::string(whole)});
        }
      }
      i += close + 1;
      continue;
    }
    ++i;
  }
}

}  // namespace

// Carries the block state from line to line and hands ReadLine only the lines outside blocks. The
// open block is tested first, so a fence inside an Org block, or the reverse, is plain content. A
// block that is never closed runs to the end of the text.
std::vector<Link> ReadLinks(std::string_view text) {
  std::vector<Link> out;
  char fence_char = 0;
  size_t fence_count = 0;
  bool in_fence = false, in_org_block = false;
  for (std::string_view line : strings::Split(text, '\n')) {
    // A carriage return left at the end would keep a closing fence from matching, since only
    // spaces and tabs may follow it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (in_fence) {
      char c;
      size_t n;
      // The closing fence needs the opening character, at least as many of them, and nothing after
      // but blanks: a block opened by four backticks is not closed by three, nor one opened by
      // three by "```cpp". c and n are separate so that the opening values survive the test.
      if (Fence(line, &c, &n) && c == fence_char && n >= fence_count &&
          line.find_first_not_of(std::string(1, c) + " \t", line.find(c)) ==
              std::string_view::npos) {
        in_fence = false;
      }
      continue;
    }
    if (in_org_block) {
      std::string_view t = TrimmedLeft(line);
      if (StartsWithNoCase(t, "#+end_src") ||
          StartsWithNoCase(t, "#+end_example")) {
        in_org_block = false;
      }
      continue;
    }
    if (Fence(line, &fence_char, &fence_count)) {
      in_fence = true;
      continue;
    }
    std::string_view t = TrimmedLeft(line);
    if (StartsWithNoCase(t, "#+begin_src") ||
        StartsWithNoCase(t, "#+begin_example")) {
      in_org_block = true;
      continue;
    }
    ReadLine(line, out);
  }
  return out;
}

}  // namespace tavelo::note
