// The session's sentences for people: status lines for the person at the PC
// and reasons sent to the technician, word for word.
#ifndef OVRIX_SESSION_TEXTS_H_
#define OVRIX_SESSION_TEXTS_H_

namespace ovrix::session::texts {

inline constexpr char kStatusUnreachable[] = "Can't reach the server. Trying again...";
inline constexpr char kStatusServerLost[] =
    "The connection to the server was lost, so the session has ended.";
inline constexpr char kStatusEnded[] = "The session has ended.";
inline constexpr char kStatusFinished[] = "Session ended. You can close this window.";
inline constexpr char kStatusAccessEnded[] =
    "The technician's access ended, so the session has closed.";
inline constexpr char kLANOnlyReason[] =
    "LAN-only mode is on. The technician and this PC must be on the same network.";
inline constexpr char kNotOnAllowedNetwork[] = "This PC isn't on an allowed network.";
inline constexpr char kLANOnlyConnected[] = "Connected (LAN-only)";
inline constexpr char kPersonEnded[] = "The person at the PC ended the session.";
inline constexpr char kNewRequestNeeded[] = "This session has ended. A new request is needed.";
inline constexpr char kNoNetworkSettings[] =
    "This PC couldn't get the network settings. Please try again.";
inline constexpr char kCouldNotStart[] = "The PC couldn't start the session.";
inline constexpr char kConnectionLost[] = "The connection was lost, so the session has ended.";
inline constexpr char kNoticeFailedReason[] =
    "This PC couldn't show the session notice, so the session was stopped.";
inline constexpr char kNoticeFailedStatus[] =
    "The session notice couldn't be shown, so the session was stopped.";
inline constexpr char kConsentFailedReason[] =
    "This PC couldn't show the request to the person there, so nothing was started.";
inline constexpr char kConsentFailedStatus[] =
    "A technician's request couldn't be shown on this PC.";
inline constexpr char kNoConnectionInTime[] = "No connection came in time.";
inline constexpr char kNoVideo[] = "Couldn't start video on this PC. Still trying.";
inline constexpr char kVideoBack[] = "Video is working again.";
inline constexpr char kOwnWindowNotice[] =
    "That spot is the customer's OVRIX Connect bar or window, which is hidden from your view.";
inline constexpr char kViewOnlyNotice[] =
    "This PC couldn't set up mouse and keyboard control, so you can only view it.";
inline constexpr char kStatusViewOnly[] = "Connected (view only)";
inline constexpr char kStatusLANOnlyViewOnly[] = "Connected (LAN-only, view only)";
inline constexpr char kSASNeedsInstall[] = "Ctrl+Alt+Del needs the installed version.";
inline constexpr char kSASFailed[] = "Ctrl+Alt+Del couldn't be sent.";

}  // namespace ovrix::session::texts

#endif  // OVRIX_SESSION_TEXTS_H_
