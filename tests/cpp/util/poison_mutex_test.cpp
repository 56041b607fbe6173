/*
 * Checks when a mutex that owns its value becomes poisoned: an exception leaving the scope of a
 * held guard does it, and later lock() calls then return no guard. A normal release does not, even
 * during unwinding. The last test checks mutual exclusion.
 */
#include "util/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using qn::util::PoisonMutex;

TEST(PoisonMutex, ThrowingHolderPoisonsAndPlainReleaseDoesNot) {
  PoisonMutex<std::vector<int>> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    (*g)->push_back(1);
  }
  EXPECT_FALSE(m.poisoned());
  try {
    auto g = m.lock();
    (*g)->push_back(2);
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_FALSE(m.lock().has_value());
  // The lock was released again: a second refusal does not deadlock.
  EXPECT_FALSE(m.lock().has_value());
}

TEST(PoisonMutex, LockTakenDuringUnwindingDoesNotPoison) {
  PoisonMutex<int> m(5);
  struct Cleanup {
    PoisonMutex<int>& m;
    // Runs while the exception is in flight, so the guard must tell an exception that began before
    // the lock from one thrown under it.
    ~Cleanup() {
      auto g = m.lock();
      if (g) **g = 6;  // a destructor run by an exception elsewhere, finishing normally
    }
  };
  try {
    Cleanup c{m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
  EXPECT_EQ(**m.lock(), 6);
}

TEST(PoisonMutex, SerialisesThreads) {
  PoisonMutex<long> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the full expression, so the read and the write of
      // the increment share one lock.
      for (int i = 0; i < 10000; ++i) ++**m.lock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), 40000);
}

}  // namespace
