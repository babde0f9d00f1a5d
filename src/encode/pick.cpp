/*
 * Takes candidates in list order, and each is announced, made and trial-encoded before the next is
 * touched, so only one codec exists at a time.
 */
#include "encode/pick.h"

#include <utility>

#include "encode/encoder.h"
#include "encode/probe.h"

namespace ovrix::encode {
namespace {

// The separator depends on out, not on position, so an empty first entry leaves no blank line.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

core::Result<chosen> pick(std::span<const candidate> candidates, const setupHooks& hooks,
                          const encoderSettings& settings, std::vector<std::string> failures) {
  for (const candidate& c : candidates) {
    if (hooks.skip(c.step)) {
      failures.push_back(c.step + ": hung earlier");
      continue;
    }
    // The step's time limit runs from here to the next announcement, so it covers make, the probe
    // and the teardown of a rejected codec.
    if (!hooks.begin(c.step)) return core::Fail(ErrSetupAbandoned);
    encoderSettings own = settings;
    own.layout = c.layout;
    core::Result<std::unique_ptr<codec>> made = c.make(own);
    if (!made) {
      failures.push_back(c.step + ": " + made.error().Message());
      continue;
    }
    if (core::Status probed = probe(**made, own); !probed) {
      made->reset();
      failures.push_back(c.step + ": " + probed.error().Message());
      continue;
    }
    return chosen{std::move(*made), c.name, c.layout};
  }
  return core::Fail(core::Errorf("{}: {}", ErrNoUsableEncoder, joinLines(failures)));
}

}  // namespace ovrix::encode
