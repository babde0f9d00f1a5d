// The LAN-only policy of a session: the allowed address ranges the server
// sent with "peer-joined", and the tests on addresses and candidates that the
// media connection applies. Never changed after it is made, so WebRTC threads
// may read it freely.
#ifndef OVRIX_SESSION_LAN_H_
#define OVRIX_SESSION_LAN_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "lanonly/addr.h"
#include "lanonly/ranges.h"
#include "rtc/rtc.h"

namespace ovrix::session {

// Replacements for the range test and the selected-pair test (tests only).
using LANAddrOK =
    std::function<bool(const lanonly::Addr& addr, bool remote, const lanonly::Ranges& ranges)>;
using LANPairOK = std::function<bool(const lanonly::Addr& addr)>;

struct ParsedCandidate {
  lanonly::Addr address;
  std::string type;  // "host", "srflx", "prflx", "relay"
};

// The address and type of an ICE candidate line ("candidate:..." with or
// without a leading "a="). Errors: "not a candidate", "candidate address %q: ...".
[[nodiscard]] core::Result<ParsedCandidate> ParseCandidate(std::string_view text);

class LANPolicy {
 public:
  // Parses allow; when that fails, logs why and allows nothing.
  LANPolicy(const std::vector<std::string>& allow, LANAddrOK addr_ok, LANPairOK pair_ok);

  // Whether the address may be used; remote tells the viewer's side from ours.
  [[nodiscard]] bool ok(const lanonly::Addr& addr, bool remote) const;
  // The same for raw address bytes (4 or 16; anything else is refused).
  [[nodiscard]] bool okIP(std::span<const std::uint8_t> bytes, bool remote) const;
  // Whether a viewer's candidate may be used.
  [[nodiscard]] bool candidateOK(std::string_view candidate) const;
  // Whether the remote address of a selected candidate pair may be used.
  [[nodiscard]] bool pairAllowed(const lanonly::Addr& addr) const;
  // Whether any range is allowed at all.
  [[nodiscard]] bool usable() const { return !ranges_.Prefixes().empty(); }

 private:
  lanonly::Ranges ranges_;
  LANAddrOK addr_ok_;
  LANPairOK pair_ok_;
};

// The route of a selected candidate pair for the logs ("host→host
// 192.168.1.20"), its remote address, and whether that address reads as an IP
// address; "no pair" without one.
struct Route {
  std::string remote;
  std::string text;
  bool readable = false;
};
[[nodiscard]] Route pairRoute(const std::optional<rtc::CandidatePair>& pair);

// The pair test of a policy: the route text, and whether the pair's remote
// address may be used (an unreadable one never may).
struct PairCheck {
  std::string route;
  bool allowed = false;
};
[[nodiscard]] PairCheck lanPairOK(const LANPolicy& policy,
                                  const std::optional<rtc::CandidatePair>& pair);

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_LAN_H_
