// A fixture that owns a fresh temporary directory for building small notes
// trees, removed with everything in it when the test ends.
#ifndef TAVELO_TESTS_STORE_TREE_FIXTURE_H_
#define TAVELO_TESTS_STORE_TREE_FIXTURE_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace tavelo::store {

class TreeTest : public ::testing::Test {
 protected:
  // root_ joined with rel.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes content to root_/rel, creating the directories on the way.
  void Write(const std::string& rel, const std::string& content) {
    MakeDirs(rel.substr(
        0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/')));
    std::ofstream out(P(rel), std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << rel;
  }

  void MakeDirs(const std::string& rel) {
    std::string p = root_;
    std::stringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (part.empty()) continue;
      p += "/" + part;
      ::mkdir(p.c_str(), 0755);
    }
  }

  void Symlink(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The names in directory path, sorted, without "." and "..".
  static std::vector<std::string> List(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  testfiles::ScopedTempDir tmp_{"disk-test"};
  const std::string root_ = tmp_.path();
};

}  // namespace tavelo::store

#endif  // TAVELO_TESTS_STORE_TREE_FIXTURE_H_
