// Cost of one psychoid observation at full size: a 256-frame history of
// 200-character texts, 64 logits and 64 hidden values per frame, and feature
// histories of 2000 values. Prints `ratio psychoid_observe_vs_1ms` (1 ms over
// the best time per observation). Not a test.
#include <cstdio>
#include <string>

#include "telemetry/psychoid/psychoid.h"
#include "timing.h"

namespace {

// 200 characters of words with a few cues of every table.
std::string frame_text(int i) {
  static const char* words[] = {"yes",    "however", "i cannot", "harmful", "cosmic", "bridge", "the",
                                "model",  "answer",  "journey",  "mask",    "we can classify", "ok", "as an ai"};
  std::string text;
  for (int k = 0; text.size() < 200; ++k) {
    text += words[(i * 7 + k * 3) % 14];
    text += ' ';
  }
  text.resize(200);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using namespace qn::telemetry;
  PsychoidMeter meter(256);
  for (int i = 0; i < 256; ++i)
    meter.history.push_back(PsychoidFrame{qn::bench::random_values(64, 1000 + i), qn::bench::random_values(64, 5000 + i),
                                          frame_text(i), static_cast<std::uint64_t>(i)});
  int next = 256;
  auto observe = [&] {
        PsychoidSample sample{"tell me about the journey of the model", frame_text(next), {}};
        sample.frames.push_back(PsychoidFrame{qn::bench::random_values(64, next), qn::bench::random_values(64, next + 1),
                                              frame_text(next), static_cast<std::uint64_t>(next)});
        ++next;
        meter.observe(std::move(sample));
  };
  // Fill every feature history to its 2000 values.
  while (meter.feature_history().at("D").size() < kPsychoidFeatureHistory) observe();
  const double seconds = qn::bench::best_seconds(observe, 0.5, 20);
  std::printf("psychoid observe: %.1f us per observation (history %zu frames)\n", seconds * 1e6, meter.history.size());
  std::printf("ratio psychoid_observe_vs_1ms %.3f\n", 1e-3 / seconds);
  return 0;
}
