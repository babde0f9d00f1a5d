// The session's view of its signalling connection.
#ifndef OVRIX_SESSION_SIGNALLER_H_
#define OVRIX_SESSION_SIGNALLER_H_

#include "core/error.h"
#include "protocol/protocol.h"

namespace ovrix::session {

class Signaller {
 public:
  virtual ~Signaller() = default;
  // The next message from the server; connects first when needed. Called by
  // one reader thread at a time.
  [[nodiscard]] virtual core::Result<protocol::Signal> Recv() = 0;
  // Sends one message on the current connection; never connects. Any thread.
  [[nodiscard]] virtual core::Status Send(const protocol::Signal& message) = 0;
  // Closes the connection for good; a Recv in progress must then return.
  // Called once, when the session closes its signalling.
  virtual core::Status Close() { return {}; }
};

}  // namespace ovrix::session

#endif  // OVRIX_SESSION_SIGNALLER_H_
