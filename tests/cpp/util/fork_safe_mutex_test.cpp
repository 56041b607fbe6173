#include "util/fork_safe_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "util/child_limits.h"
#include "threadsafe_death_test.h"

namespace {

using qn::util::ForkSafeMutex;

// A lazily made process-wide lock, as the libraries make theirs.
ForkSafeMutex& first_use_mutex() {
  static ForkSafeMutex m;
  return m;
}

std::atomic<bool> g_go{false};
std::atomic<bool> g_other_done{false};

// Runs inside fork before the fork-safe mutexes' own preparation (those
// handlers were registered while the library loaded, and handlers registered
// earlier run later): another thread makes its first use of
// first_use_mutex() while the fork is under way, and the fork must wait for
// that holder, not copy the lock held.
void prepare_while_another_thread_starts() {
  g_go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

[[noreturn]] void fork_during_a_first_use() {
  pthread_atfork(&prepare_while_another_thread_starts, nullptr, nullptr);
  std::thread other([] {
    while (!g_go.load()) std::this_thread::yield();
    std::lock_guard hold(first_use_mutex());
    g_other_done.store(true);
  });
  const pid_t pid = ::fork();
  if (pid == 0) {
    qn::testfs::bound_child_process(10, rlim_t{1} << 31);
    // The thread above does not exist here; the child's first use of the
    // lock must not wait for it.
    { std::lock_guard hold(first_use_mutex()); }
    ::_exit(0);
  }
  int status = 0;
  const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
  other.join();
  std::exit(waited && WIFEXITED(status) && WEXITSTATUS(status) == 0 && g_other_done.load() ? 0 : 1);
}

class ForkSafeMutexFreshProcess : public qn::test_support::ThreadsafeDeathTest {};

TEST_F(ForkSafeMutexFreshProcess, ChildForkedDuringAnotherThreadsFirstUseCanTakeIt) {
  EXPECT_EXIT(fork_during_a_first_use(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
