// Small file helpers for tests that build real notes trees: a fresh
// temporary directory, a fresh home with its notes and namespace
// directories, writing and reading whole files, and the list of files below
// a directory.
#ifndef TAVELO_TESTS_SUPPORT_FILES_H_
#define TAVELO_TESTS_SUPPORT_FILES_H_

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// A new directory TMPDIR/tavelo-TAG-XXXXXX (TMPDIR defaults to /tmp),
// removed at exit at the latest.
inline std::string MakeTempDir(const std::string& tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/tavelo-" + tag + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  RemoveAtExit(tmpl);
  return tmpl;
}

// A fresh directory (MakeTempDir's) removed with everything below it when
// this goes out of scope.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& tag) : path_(MakeTempDir(tag)) {}
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

// Makes dir a namespace directory: mode 0700, as the service demands.
inline void MakeNamespaceDir(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

// Points this process at a fresh namespace directory, removed at exit.
// Returns it.
inline std::string UseFreshNamespace(const std::string& tag) {
  std::string ns = MakeTempDir(tag + "ns");
  MakeNamespaceDir(ns);
  setenv("NAMESPACE", ns.c_str(), 1);
  return ns;
}

// A fresh home for a test: HOME/doc, an empty notes directory, and a
// namespace directory, both below one new temporary directory that goes
// with this object (at exit at the latest).
class FreshHome {
 public:
  explicit FreshHome(const std::string& tag)
      : root_(tag),
        home_(root_.path() + "/home"),
        doc_(home_ + "/doc"),
        ns_(root_.path() + "/ns") {
    std::filesystem::create_directories(doc_);
    MakeNamespaceDir(ns_);
  }

  const std::string& root() const { return root_.path(); }
  const std::string& home() const { return home_; }
  const std::string& doc() const { return doc_; }
  const std::string& ns() const { return ns_; }

  // Points this process at it (HOME and NAMESPACE), with the built Trn
  // first on PATH.
  void Use() const {
    setenv("HOME", home_.c_str(), 1);
    setenv("NAMESPACE", ns_.c_str(), 1);
    std::string path =
        std::string(TAVELO_BINARY_DIR) + "/tools/trn:" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
  }

 private:
  ScopedTempDir root_;
  std::string home_, doc_, ns_;
};

// Points this process at a FreshHome kept until exit. Returns the home.
inline std::string UseFreshHomeAndNamespace(const std::string& tag) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<FreshHome>> kept;
  std::lock_guard<std::mutex> lock(mu);
  kept.push_back(std::make_unique<FreshHome>(tag));
  kept.back()->Use();
  return kept.back()->home();
}

}  // namespace tavelo::testfiles

#endif  // TAVELO_TESTS_SUPPORT_FILES_H_
