// The session's sentences for people: status lines for the person at the PC
// and reasons sent to the technician, word for word.
#ifndef OVRIX_SESSION_TEXTS_H_
#define OVRIX_SESSION_TEXTS_H_

namespace ovrix::session::texts {

// inline gives each array a single definition however many source files include the header. The
// text is fixed: no sentence has a place to fill in a name or number, so a figure quoted in one
// has to be changed by hand.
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
// One event, two readers: this goes to the technician, for whom "This PC" is the remote machine,
// while kNoticeFailedStatus leaves that out for the person sitting at it. Keep the two in step
// when the wording changes.
inline constexpr char kNoticeFailedReason[] =
    "This PC couldn't show the session notice, so the session was stopped.";
inline constexpr char kNoticeFailedStatus[] =
    "The session notice couldn't be shown, so the session was stopped.";
inline constexpr char kNoticeCancelled[] = "The person at the PC cancelled the session.";
inline constexpr char kNotApprovedViewer[] = "This connection wasn't the one approved.";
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

// File transfers: refusals and failures sent to the technician.
inline constexpr char kTransferNotReady[] =
    "The PC isn't ready for this: the session is still starting, or a prompt is open on the "
    "PC. Try again in a moment.";
inline constexpr char kCannotReceive[] = "This PC can't receive files.";
inline constexpr char kCannotSend[] = "This PC can't send files.";
// put() picks this when the header check fails with ErrTooLarge; the check's other failures send
// their own message. The 2 GiB is plain text and does not follow the limit that the check applies.
inline constexpr char kTransferTooLarge[] = "The file is too large. The limit is 2 GiB.";
inline constexpr char kNoDownloadsFolder[] = "The PC's Downloads folder isn't available.";
// Also sent when the free space can't be read, since put() treats an unknown amount as too little.
inline constexpr char kNoFreeSpace[] = "The PC doesn't have enough free disk space for that file.";
inline constexpr char kUploadBusy[] = "A file is already coming to the PC. Wait for it to finish.";
// Covers both session limits, the count of files and the sum of their announced sizes, so it can
// appear after many small uploads as well as after a few big ones. Files going from the PC are not
// counted.
inline constexpr char kSessionLimit[] =
    "This session has already moved as much as it is allowed to. Start a new session to send "
    "more.";
// The stall check records this as the stop reason, and receive() sends it once the storing has
// returned with an error.
inline constexpr char kTransferStalled[] =
    "The transfer stalled, so it was stopped and the partial file removed.";
inline constexpr char kTransferTooBig[] =
    "The file was bigger than announced, so it was discarded.";
// The file arrived faster than the PC could store it for longer than the
// receiving queue could hold.
inline constexpr char kTransferTooFast[] =
    "The PC couldn't save the file as fast as it arrived, so it was stopped and the partial "
    "file removed.";
// Sent when the thread for a transfer can't be started. Errors from storing, opening or sending a
// file are worded by FriendlyError() instead.
inline constexpr char kTransferFailed[] = "The transfer failed.";
inline constexpr char kDownloadBusy[] = "A file from the PC is already being chosen or sent.";
// The "few seconds" are the cooldown that an empty choice starts: 5 seconds unless the Config sets
// another length.
inline constexpr char kJustSaidNo[] =
    "The person at the PC just said no. Wait a few seconds before asking again.";
inline constexpr char kDialogFailed[] = "The file dialog couldn't be opened on the PC.";
// Means the dialog returned without a path, which starts the cooldown. kDialogFailed means the
// picker returned an error, and that starts none.
inline constexpr char kNothingChosen[] = "The person at the PC didn't choose a file.";
inline constexpr char kNotAccepted[] = "The file wasn't accepted in time.";
inline constexpr char kNoClipboard[] = "This PC's clipboard isn't available.";
inline constexpr char kClipTooLong[] = "The text was longer than announced, so it was not used.";
inline constexpr char kClipNotSet[] = "The text couldn't be put on the PC's clipboard.";
inline constexpr char kPromptStopsTransfer[] =
    "The transfer was stopped because a prompt opened on the PC.";

}  // namespace ovrix::session::texts

#endif  // OVRIX_SESSION_TEXTS_H_
