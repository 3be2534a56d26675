// Running external commands with argument vectors, never through a shell.
// Commands are found on PATH. The child's standard streams are the null
// device, the parent's own, or a descriptor the caller hands over (for
// example one end of a pipe). Every descriptor this program opens is
// close-on-exec, so a child holds only the three it is given.
#ifndef TAVELO_BASE_PROCESS_H_
#define TAVELO_BASE_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tavelo::process {

// Special values for the stream fields of Options; values >= 0 are
// descriptors to use.
inline constexpr int kInherit = -1;
inline constexpr int kNull = -2;

struct Options {
  std::string dir;  // working directory; empty: the program's own
  int in = kNull;
  int out = kInherit;
  int err = kInherit;
};

// Starts argv[0] (looked up on PATH) with the arguments argv[1..].
Result<pid_t> Spawn(const std::vector<std::string>& argv,
                    const Options& options);

// Waits for pid to end; its exit status, or 128 plus the signal number
// when a signal ended it.
Result<int> Wait(pid_t pid);

// Spawn and Wait. An exit status other than 0 is the error
// "exit status N".
Result<> Run(const std::vector<std::string>& argv, const Options& options);

// A pipe whose two ends are close-on-exec: {read end, write end}.
Result<std::pair<int, int>> Pipe();

}  // namespace tavelo::process

#endif  // TAVELO_BASE_PROCESS_H_
