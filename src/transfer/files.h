// File storage and sending, free of any session or channel state: safe names
// for files a technician sends, free names in a folder, receiving a stream
// into a folder through a hidden temporary file with a SHA-256 check and a
// rename that never replaces, opening and hashing a local file for sending,
// sending it in chunks with flow control, and sentences for the technician.
//
// Paths and names are UTF-8 on every platform. Every operation returns its
// error to the caller; none logs.
#ifndef OVRIX_TRANSFER_FILES_H_
#define OVRIX_TRANSFER_FILES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/writer.h"

namespace ovrix::transfer {

// The largest file moved either way: exactly 2 GiB is allowed.
inline constexpr std::uint64_t kMaxSize = 2147483648;

inline const core::Error& ErrTooLarge = core::Sentinel("file is too large");
inline const core::Error& ErrDamaged =
    core::Sentinel("file arrived damaged: checksum does not match");
// A Downloads-folder provider may return it when nobody is signed in.
inline const core::Error& ErrNobodySignedIn = core::Sentinel("Nobody is signed in on this PC.");
inline const core::Error& ErrBadName = core::Sentinel("that file name can't be used");
inline const core::Error& ErrBadChecksum =
    core::Sentinel("the file's checksum is missing or invalid");
// A stream ended before the bytes it announced.
inline const core::Error& ErrUnexpectedEnd = core::Sentinel("unexpected end of data");
inline const core::Error& ErrNotAFile = core::Sentinel("that is not a file");
inline const core::Error& ErrChanged = core::Sentinel("the file changed while it was being sent");
inline const core::Error& ErrNoFreeName = core::Sentinel("could not find a free name for the file");
// The platform layers wrap these around their own error codes, so that
// FriendlyError recognises them on every platform.
inline const core::Error& ErrDiskFull = core::Sentinel("no space left on the device");
inline const core::Error& ErrPermission = core::Sentinel("permission denied");

// A file as announced by its sender.
struct Header {
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;  // 64 hexadecimal digits
};

// A byte source. Read fills the front of buf and returns how many bytes it
// put there; 0 means the end of the data (never for an empty buf).
class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual core::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

// The sending side of a data channel.
class Link {
 public:
  virtual ~Link() = default;
  // Bytes queued and not yet sent.
  [[nodiscard]] virtual std::uint64_t BufferedAmount() const = 0;
  [[nodiscard]] virtual core::Status Send(std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual core::Status SendText(std::string_view text) = 0;
};

// A name from outside made safe for the PC's file system: no folder parts,
// no characters the file system refuses, no device names, at most 100
// characters (and at most kMaxNameBytes bytes of UTF-8), never a name the
// sweep of partial files would take. ErrBadName when nothing usable is left.
inline constexpr std::size_t kMaxNameBytes = 240;
[[nodiscard]] core::Result<std::string> SafeName(std::string_view name);

// folder joined with name, or with "name (n).ext" for the first n that is
// free. Fails with the error that stopped the search (a folder that cannot
// be read, say), or ErrNoFreeName after a bounded number of tries.
[[nodiscard]] core::Result<std::string> UniquePath(const std::string& folder,
                                                   const std::string& name);

// ErrTooLarge for a size above kMaxSize (negative sizes included), or
// ErrBadChecksum unless sha256 is 64 hexadecimal digits in either case.
[[nodiscard]] core::Status CheckHeader(std::string_view name, std::int64_t size,
                                       std::string_view sha256);

// Copies exactly header.Size bytes from reader into writer, checking their
// SHA-256 against the header's.
[[nodiscard]] core::Status Receive(core::Writer& writer, const Header& header, Reader& reader);

// Receives into folder under the header's name made safe and free; returns
// the stored file's full path. Nothing is left behind on any failure: the
// bytes go to a hidden ".ovrix-*.part" file renamed into place at the end.
[[nodiscard]] core::Result<std::string> ReceiveToDir(const std::string& folder,
                                                     const Header& header, Reader& reader);

// One sentence for the technician about err.
[[nodiscard]] std::string FriendlyError(const core::Error& err);

// A local file opened for sending, hashed, positioned at its start.
struct Outgoing {
  std::unique_ptr<Reader> file;  // closes the file when destroyed
  std::string name;              // base name, invalid UTF-8 replaced
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};
[[nodiscard]] core::Result<Outgoing> OpenForSend(std::stop_token token, const std::string& path);

// Sends exactly size bytes of reader on link as binary messages of at most
// kChunk bytes, pausing while more than kQueued bytes wait in the link.
inline constexpr std::size_t kChunk = 16384;
inline constexpr std::uint64_t kQueued = 1048576;
[[nodiscard]] core::Status SendStream(std::stop_token token, Link& link, Reader& reader,
                                      std::int64_t size);

// Removes the partial files in folder at least max_age old; returns how
// many were removed.
[[nodiscard]] int SweepStale(const std::string& folder, std::chrono::seconds max_age);

// The signed-in user's Downloads folder, created when missing.
[[nodiscard]] core::Result<std::string> DownloadsDir();

// Free bytes of folder available to this user.
[[nodiscard]] core::Result<std::uint64_t> FreeSpace(const std::string& folder);

}  // namespace ovrix::transfer

#endif  // OVRIX_TRANSFER_FILES_H_
