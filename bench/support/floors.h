// The floors that end-to-end benchmarks are measured against: the least
// work any program must do for the same result, done directly.
#ifndef TAVELO_BENCH_SUPPORT_FLOORS_H_
#define TAVELO_BENCH_SUPPORT_FLOORS_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "9p/conn.h"
#include "base/error.h"

namespace tavelo::bench {

// Reads every regular file below dir once, whole, not following symbolic
// links; returns the bytes read.
Result<size_t> ReadEveryFile(const std::string& dir);

// The files below dir that `grep -rl -F needle` lists, sorted, relative to
// dir.
Result<std::vector<std::string>> GrepFiles(const std::string& dir,
                                           const std::string& needle);

// One crash-safe rewrite of the file at from with content, under the name
// to in the same directory: a temporary file written and synced, renamed
// to to, the directory synced, from removed (when it differs).
Result<> RewriteAndRename(const std::string& from, const std::string& to,
                          std::string_view content);

// A window of an Acme reached over 9P, written to the way a client
// replaces its whole body.
class WindowWriter {
 public:
  // Dials the Acme posted as acme in the namespace directory ns.
  static Result<std::unique_ptr<WindowWriter>> Dial(const std::string& ns,
                                                    int win);
  // Replaces the window's body by text: "," to addr, then text to data in
  // messages of the largest size.
  Result<> Replace(std::string_view text);
  // Writes addr to addr and text to data, both kept open from the first
  // call on: one edit of the window by address.
  Result<> Edit(std::string_view addr, std::string_view text);

 private:
  std::shared_ptr<p9::Conn> conn_;
  std::unique_ptr<p9::Fid> root_;
  std::string win_;
  std::unique_ptr<p9::Fid> addr_, data_;
};

}  // namespace tavelo::bench

#endif  // TAVELO_BENCH_SUPPORT_FLOORS_H_
