#include "rtc/rtc.h"

#include <cstddef>
#include <utility>

namespace ovrix::rtc {

std::string_view StateName(PeerState state) {
  switch (state) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  return "unknown";
}

Certificate::Certificate(Private, std::string certificate_pem, std::string key_pem,
                         std::string fingerprint)
    : certificate_pem_(std::move(certificate_pem)),
      key_pem_(std::move(key_pem)),
      fingerprint_(std::move(fingerprint)) {}

Certificate::~Certificate() {
  // Through a volatile pointer, so that the compiler cannot drop the writes
  // to memory that is about to be freed.
  volatile char* key = key_pem_.data();
  for (std::size_t i = 0; i < key_pem_.size(); ++i)
    key[i] = 0;
}

}  // namespace ovrix::rtc
