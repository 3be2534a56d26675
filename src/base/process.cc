/*
 * Starts programs directly, without a shell, and collects their exit status. Run chains Spawn and
 * Wait; a caller that uses Spawn alone must pass the pid to Wait itself, or the finished child
 * remains a zombie.
 */
#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavelo::process {

Result<pid_t> Spawn(const std::vector<std::string>& argv,
                    const Options& options) {
  if (argv.empty()) return Fail("exec: no command");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative fd other than kNull adds no action, so the child inherits that stream from this
  // process.
  auto stream = [&](int fd, int target, int flags) {
    if (fd == kNull) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    } else if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  };
  stream(options.in, STDIN_FILENO, O_RDONLY);
  stream(options.out, STDOUT_FILENO, O_WRONLY);
  stream(options.err, STDERR_FILENO, O_WRONLY);
  if (!options.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Fail(Error::Sys(rc, "exec: " + Quote(argv[0])));
  return pid;
}

Result<int> Wait(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::Sys(errno, "wait"));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

Result<> Run(const std::vector<std::string>& argv, const Options& options) {
  auto pid = Spawn(argv, options);
  if (!pid) return Fail(pid.error());
  auto status = Wait(*pid);
  if (!status) return Fail(status.error());
  if (*status != 0) return Fail("exit status {}", *status);
  return {};
}

Result<std::pair<int, int>> Pipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of unrelated children; the copy dup2 makes in Spawn doesn't
  // carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Sys(errno, "pipe"));
  return std::pair<int, int>{fds[0], fds[1]};
}

}  // namespace tavelo::process
