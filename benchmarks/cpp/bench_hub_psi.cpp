// Cost of publishing psi readings into the hub as the run grows: 10^5
// publish_psi_reading calls with rising steps. Each call merges a fragment with
// a new "psi.step:N" note into the latest atlas frame and copies the frame into
// the 24-frame history, so an unbounded note list would make late calls slower
// and memory grow. Prints `ratio hub_psi_publish_late_vs_early <early / late>`
// (time per call of the first 10^4 over the last 10^4) and the resident set
// size before and after. Not a test.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "telemetry/telemetry_hub.h"
#include "timing.h"

namespace {

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using namespace qn::telemetry;
  constexpr std::uint64_t kCalls = 100000;
  constexpr std::uint64_t kWindow = 10000;
  PsiReading r;
  for (std::uint32_t bit : kPsiComponentBits) r.breakdown[PsiComponent{bit}] = 0.5f;
  double early = 0.0, late = 0.0;
  long rss_early = 0;
  for (std::uint64_t step = 1; step <= kCalls; ++step) {
    r.step = step;
    r.total = static_cast<float>(step % 97) * 0.01f;
    const auto start = std::chrono::steady_clock::now();
    publish_psi_reading(r);
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    if (step <= kWindow) early += spent.count();
    if (step > kCalls - kWindow) late += spent.count();
    if (step == kWindow) rss_early = resident_kb();
  }
  const long rss_late = resident_kb();
  std::printf("early %.1f ns/call, late %.1f ns/call\n", early / kWindow, late / kWindow);
  std::printf("resident after 1e4 calls %ld kB, after 1e5 calls %ld kB\n", rss_early, rss_late);
  std::printf("ratio hub_psi_publish_late_vs_early %.3f\n", early / late);
  return 0;
}
