// The psychoid meter's input records: the frames of generated text a model
// produces during training and the sample of one observation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qn::telemetry {

// One generation step.
struct PsychoidFrame {
  std::vector<float> logits;  // the step's output logits
  std::vector<float> hidden;  // the step's hidden state
  std::string text;           // UTF-8 text the step produced, with its own spacing
  std::uint64_t token = 0;    // the producer's token id; carried along, never read by the meter
};

// The input of one observation.
struct PsychoidSample {
  std::string prompt;
  std::string response;
  std::vector<PsychoidFrame> frames;
};

}  // namespace qn::telemetry
