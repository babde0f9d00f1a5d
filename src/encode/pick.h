// Inside the encoder: choosing a codec from a list of candidates, on the
// worker, under supervision (supervise.h). Each candidate is one setup step;
// it must set up and pass the trial encode (probe.h) to be chosen.
#ifndef OVRIX_ENCODE_PICK_H_
#define OVRIX_ENCODE_PICK_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "encode/codec.h"
#include "encode/supervise.h"

namespace ovrix::encode {

// One codec that setup may choose.
struct candidate {
  // Names the setup step: in the hooks, the hung set and the failures.
  std::string step;
  // The display name once chosen (Encoder::Name).
  std::string name;
  // Makes and configures the codec, on the worker; may block (the
  // supervisor's step limit covers it).
  std::function<core::Result<std::unique_ptr<codec>>(const encoderSettings& settings)> make;
  // The picture layout the codec takes: make and the trial encode get
  // settings with this layout, and once chosen every picture is converted
  // into it.
  ChromaLayout layout = ChromaLayout::kInterleaved;
};

// The codec that setup chose, with its display name.
struct chosen {
  std::unique_ptr<codec> active;
  std::string name;
  ChromaLayout layout = ChromaLayout::kInterleaved;
};

// Tries the candidates in order and returns the first that is made and passes
// probe; a codec that fails the probe is destroyed at once. A candidate whose
// step hung earlier is not tried. The failure of every candidate not chosen is
// collected, after those already in failures, as "<step>: hung earlier" or
// "<step>: <failure>"; when none is chosen the result is
// "encode: no usable encoder: " and the collected texts, one per line,
// wrapping ErrNoUsableEncoder only. When begin answers false, fails with
// ErrSetupAbandoned and tries nothing more.
[[nodiscard]] core::Result<chosen> pick(std::span<const candidate> candidates,
                                        const setupHooks& hooks, const encoderSettings& settings,
                                        std::vector<std::string> failures = {});

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_PICK_H_
