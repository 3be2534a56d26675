// The entry of every harness program. With file or directory arguments it
// runs the harness on each file (the files of a directory in name order)
// and prints how many it ran; without arguments it runs it once on
// standard input, which is how the fuzzer feeds it.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"
#ifdef TAVELO_FUZZ_AFL
#include "afl/afl.h"
#endif

namespace {

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TAVELO_FUZZ_AFL
  if (argc < 2 && std::getenv("__AFL_SHM_ID") != nullptr) {
    // Under the fuzzer: many inputs in one process, each from shared
    // memory; every harness leaves nothing behind between runs.
    __afl_manual_init();
    while (__afl_persistent_loop(1000)) {
      tavelo::fuzz::FuzzOne(std::string_view(
          reinterpret_cast<const char*>(__afl_fuzz_ptr), *__afl_fuzz_len));
    }
    return 0;
  }
#endif
  if (argc < 2) {
    std::ios::sync_with_stdio(false);
    std::string input = ReadAll(std::cin);
    tavelo::fuzz::FuzzOne(input);
    return 0;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (std::filesystem::is_directory(argv[i], ec)) {
      for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.emplace_back(argv[i]);
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
      return 1;
    }
    tavelo::fuzz::FuzzOne(ReadAll(in));
  }
  std::printf("%zu inputs ran\n", files.size());
  return 0;
}
