// Small file helpers for tests that build real notes trees: a fresh
// temporary directory, writing and reading whole files, and the list of
// files below a directory.
#ifndef TAVELO_TESTS_SUPPORT_FILES_H_
#define TAVELO_TESTS_SUPPORT_FILES_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tavelo::testfiles {

// Removes dir and everything below it when the test process exits, for
// directories that outlive the test that made them (a namespace directory
// kept for the whole process, say). A directory removed earlier is skipped.
inline void RemoveAtExit(const std::string& dir) {
  struct Pending {
    std::mutex mu;
    std::vector<std::string> dirs;
  };
  // Never destroyed, so it is still there when the exit handler runs.
  static Pending* pending = [] {
    auto* p = new Pending;
    std::atexit([] {
      std::lock_guard<std::mutex> lock(pending->mu);
      for (const std::string& d : pending->dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
    return p;
  }();
  std::lock_guard<std::mutex> lock(pending->mu);
  pending->dirs.push_back(dir);
}

// A new directory /tmp/tavelo-TAG-XXXXXX, removed at exit at the latest.
inline std::string MakeTempDir(const std::string& tag) {
  std::string tmpl = "/tmp/tavelo-" + tag + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  RemoveAtExit(tmpl);
  return tmpl;
}

// Writes content to path, making the missing directories.
inline void Put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file (not directory) below dir, relative to it, sorted.
inline std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) {
      out.push_back(std::filesystem::relative(e.path(), dir).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Points this process at a fresh namespace directory (mode 0700, as the
// service demands), removed at exit. Returns it.
inline std::string UseFreshNamespace(const std::string& tag) {
  std::string ns = MakeTempDir(tag + "ns");
  std::filesystem::permissions(ns, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  setenv("NAMESPACE", ns.c_str(), 1);
  return ns;
}

// Points this process at a fresh home (with an empty notes directory,
// HOME/doc) and a fresh namespace directory, and puts the built Trn first
// on PATH. Returns the home.
inline std::string UseFreshHomeAndNamespace(const std::string& tag) {
  std::string home = MakeTempDir(tag + "home");
  UseFreshNamespace(tag);
  setenv("HOME", home.c_str(), 1);
  std::string path =
      std::string(TAVELO_BINARY_DIR) + "/tools/trn:" + getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  std::filesystem::create_directories(home + "/doc");
  return home;
}

}  // namespace tavelo::testfiles

#endif  // TAVELO_TESTS_SUPPORT_FILES_H_
