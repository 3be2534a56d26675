/*
 * Works on paths as text: only Abs asks the system anything, namely the working directory. Since
 * ".." is resolved without looking at the disk, a cleaned path may name another file when a
 * symbolic link precedes the "..". Join, Dir, Abs and Rel build on Clean, while IsWithin compares
 * bytes and needs both arguments cleaned beforehand.
 */
#include "base/path.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavelo::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels a real element, but never another "..": "a/../../b" becomes "../b", while
      // "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  return Join(Join(a, b), c);
}

std::string Dir(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the parent of "/a" come out as "/" rather than ".". A trailing slash
  // counts as an empty last element, so "a/b/" gives "a/b".
  return Clean(p.substr(0, slash + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

Result<std::string> Abs(std::string_view p) {
  if (!p.empty() && p[0] == '/') return Clean(p);
  std::string cwd;
  cwd.resize(256);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::Sys(errno, "getwd"));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminator getcwd wrote, dropping the unused rest.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return Join(cwd, p);
}

Result<std::string> Rel(std::string_view base, std::string_view target) {
  std::string b = Clean(base);
  std::string t = Clean(target);
  if (b == t) return std::string(".");
  if ((b[0] == '/') != (t[0] == '/')) {
    return Fail("Rel: can't make {} relative to {}", target, base);
  }
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == '/') ++i;
      size_t j = s.find('/', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) {
        std::string e = s.substr(i, j - i);
        // Clean yields "." for an empty path; dropping it here lets a base of "." add no steps.
        if (e != ".") parts.push_back(e);
      }
      i = j;
    }
    return parts;
  };
  std::vector<std::string> bp = split(b), tp = split(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) {
    ++common;
  }
  for (size_t k = common; k < bp.size(); ++k) {
    // Climbing out of an unmatched ".." would need the name of a directory the text doesn't give.
    if (bp[k] == "..") {
      return Fail("Rel: can't make {} relative to {}", target, base);
    }
  }
  std::string out;
  // One ".." for each base element past the common part: from "/a/b/c" to "/a/d" this gives
  // "../../d".
  for (size_t k = common; k < bp.size(); ++k) {
    if (!out.empty()) out.push_back('/');
    out += "..";
  }
  for (size_t k = common; k < tp.size(); ++k) {
    if (!out.empty()) out.push_back('/');
    out += tp[k];
  }
  return out.empty() ? std::string(".") : out;
}

bool IsWithin(std::string_view dir, std::string_view p) {
  if (p == dir) return true;
  if (dir == "/") return !p.empty() && p[0] == '/';
  // The separator test keeps "/ab" from counting as inside "/a". The root is handled above because
  // it already ends in its separator.
  return p.size() > dir.size() && p.substr(0, dir.size()) == dir &&
         p[dir.size()] == '/';
}

}  // namespace tavelo::path
