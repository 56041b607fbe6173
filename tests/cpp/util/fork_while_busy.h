// Forks a process while other threads run a call without pause, to show that
// a lock the call takes is not inherited held by a thread the child does not
// have: a call that holds one most of the time is inside it at most forks.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/child_limits.h"

namespace qn::testfs {

// Forks `forks` times while `threads` threads run `busy` in a loop; each child
// runs `in_child` under an alarm and exits with 0 when it returns true.
// Returns "" when every child did, else what the first other child did.
inline std::string fork_while_busy(const std::function<void()>& busy, const std::function<bool()>& in_child,
                                   int threads = 2, int forks = 40) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < threads; ++t)
    users.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) busy();
    });
  std::string failure;
  for (int i = 0; i < forks && failure.empty(); ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bound_child_process(10, rlim_t{1} << 31);
      ::_exit(in_child() ? 0 : 1);
    }
    // The child's alarm starts only once fork returns there; a child stuck
    // in a fork handler is ended here.
    int status = 0;
    pid_t done = pid < 0 ? -1 : 0;
    for (int waited_ms = 0; done == 0 && waited_ms < 30000; waited_ms += 10) {
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) ::usleep(10000);
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      failure = "fork " + std::to_string(i) + ": child hung in the fork";
    } else if (done != pid)
      failure = "fork " + std::to_string(i) + " failed";
    else if (WIFSIGNALED(status))
      failure = "fork " + std::to_string(i) + ": child ended by signal " + std::to_string(WTERMSIG(status)) +
                (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    else if (WEXITSTATUS(status) != 0)
      failure = "fork " + std::to_string(i) + ": child exited with " + std::to_string(WEXITSTATUS(status));
  }
  stop.store(true);
  for (auto& t : users) t.join();
  return failure;
}

}  // namespace qn::testfs
