// The portable half of files.h; the platform's file-system calls are in
// os.h, its SHA-256 in sha256.h.
#include "transfer/files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/encoding.h"
#include "core/text.h"
#include "transfer/os.h"
#include "transfer/sha256.h"

namespace ovrix::transfer {
namespace {

using namespace std::chrono_literals;

// Characters here are decoded code points. Fit applies this limit together with kMaxNameBytes,
// since 100 characters of four bytes each would take 400 bytes.
constexpr std::size_t kMaxNameRunes = 100;
// Counts the dot, so at most 15 characters may follow it.
constexpr std::size_t kMaxExtensionRunes = 16;
// Free names are looked for up to "name (kMaxNumber).ext".
constexpr int kMaxNumber = 10000;
// Bounds how often ReceiveToDir picks another name after losing the race for one.
constexpr int kRenameTries = 100;
constexpr int kTempTries = 100;
constexpr std::size_t kCopyBuffer = 65536;
constexpr std::string_view kPartPrefix = ".ovrix-";
constexpr std::string_view kPartSuffix = ".part";

// The one test for a partial file's name, shared by SafeName and SweepStale: a received file must
// never get a name that the sweep would later remove.
bool IsPartName(std::string_view name) {
  return name.size() >= kPartPrefix.size() + kPartSuffix.size() && name.starts_with(kPartPrefix) &&
         name.ends_with(kPartSuffix);
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count)
    pos += core::DecodeRune(text, pos).size;
  return count;
}

// The longest start of text with at most max_runes characters and max_bytes
// bytes, cut between characters.
std::string_view Prefix(std::string_view text, std::size_t max_runes, std::size_t max_bytes) {
  // With max_runes 3 and max_bytes 4, "aéé" gives "aé": the sizes are 1, 2 and 2, and the third
  // character would bring 3 bytes to 5.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_runes && pos < text.size(); ++n) {
    const std::size_t size = core::DecodeRune(text, pos).size;
    if (pos + size > max_bytes) break;
    pos += size;
  }
  return text.substr(0, pos);
}

// Windows drops dots and spaces at the end of a name, so a name that kept them would not match the
// file stored.
std::string_view TrimDotsAndSpacesAtEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' '))
    text.remove_suffix(1);
  return text;
}

// name cut to kMaxNameRunes characters and kMaxNameBytes bytes, keeping a
// short extension.
std::string Fit(std::string_view name) {
  if (name.size() <= kMaxNameBytes && RuneCount(name) <= kMaxNameRunes) return std::string(name);
  std::string_view extension;
  // A dot in front starts a hidden file's name, not an extension.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    // A longer extension is left empty here and cut as part of the stem.
    if (RuneCount(name.substr(dot)) <= kMaxExtensionRunes) extension = name.substr(dot);
  }
  // 200 letters followed by ".txt" become 96 letters and ".txt", 100 characters in all. The
  // subtractions cannot wrap: an extension has at most 16 characters, so at most 64 of the 240
  // bytes.
  std::string_view stem = name.substr(0, name.size() - extension.size());
  stem = TrimDotsAndSpacesAtEnd(
      Prefix(stem, kMaxNameRunes - RuneCount(extension), kMaxNameBytes - extension.size()));
  // The stem can be empty here when it held nothing but dots and spaces.
  std::string out = stem.empty() ? std::string("file") : std::string(stem);
  out += extension;
  return out;
}

// Windows treats a device name as the device whatever extension follows, so only the part before
// the first dot counts, without its trailing spaces: "con.txt" and "NUL .tar.gz" are both
// reserved.
bool IsReserved(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kDevices, upper) != kDevices.end()) return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  // What follows COM or LPT must be a single digit: "COM1" is reserved, "COMET" is not.
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Windows also accepts superscript one, two and three as device digits. In UTF-8 they take two
  // bytes, so the one-byte test above does not see them.
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

// text with each run of bytes that are not valid UTF-8 replaced by "_".
std::string ValidName(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const core::DecodedRune d = core::DecodeRune(text, pos);
    // A U+FFFD really present in the text is three bytes long and is kept; only a decoding failure
    // has size 1.
    const bool invalid = d.rune == core::kReplacementChar && d.size == 1;
    // Only the first bad byte of a run writes the mark, so "a", two bad bytes and "b" give "a_b".
    if (invalid && !in_run) out.push_back('_');
    if (!invalid) out.append(text.substr(pos, d.size));
    in_run = invalid;
    pos += d.size;
  }
  return out;
}

// Compares digests: CheckHeader lets the sender write the hexadecimal digits in either case.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Reads that fill at most want bytes; a reader that claims more is broken.
core::Result<std::size_t> ReadSome(Reader& reader, std::span<std::uint8_t> buf) {
  // The callers subtract this count from what is left and take that many bytes of the buffer, so a
  // larger count would wrap the one and overrun the other.
  auto n = reader.Read(buf);
  if (n && *n > buf.size()) return core::Fail(core::Error::New("read: more bytes than asked for"));
  return n;
}

core::Status WriteAll(core::Writer& writer, std::span<const std::uint8_t> data) {
  std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
  while (!rest.empty()) {
    auto n = writer.Write(rest);
    if (!n) return core::Fail(n.error());
    // A count of 0 would keep the loop going forever, and one above the rest would break
    // remove_prefix.
    if (*n == 0 || *n > rest.size()) return core::Fail(core::Error::New("write: short write"));
    rest.remove_prefix(*n);
  }
  return {};
}

// Lets Receive write to an os::File. It only borrows the file, which must outlive it;
// os::File::WriteAll retries short writes itself, so success means the whole of data.
class FileWriter final : public core::Writer {
 public:
  explicit FileWriter(os::File& file) : file_(file) {}
  core::Result<std::size_t> Write(std::string_view data) override {
    if (core::Status s = file_.WriteAll(core::AsBytes(data)); !s) return core::Fail(s.error());
    return data.size();
  }

 private:
  os::File& file_;
};

// Owns its file, so destroying the Reader in an Outgoing closes it.
class FileReader final : public Reader {
 public:
  explicit FileReader(os::File file) : file_(std::move(file)) {}
  core::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return file_.Read(buf); }

 private:
  os::File file_;
};

// A partial file in the target folder, removed when destroyed unless kept.
struct TempFile {
  os::File file;
  std::string path;
  // Set once the rename has succeeded; until then each early return in ReceiveToDir removes the
  // file through the destructor.
  bool keep = false;

  TempFile(os::File f, std::string p) : file(std::move(f)), path(std::move(p)) {}
  // A copy would remove the same path a second time, so CreateTemp hands the object out behind a
  // unique_ptr.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    file = os::File();  // closed first: Windows removes no open file
    if (!keep) (void)os::Remove(path);
  }
};

core::Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& folder) {
  std::random_device random;
  for (int i = 0;; ++i) {
    // Two draws form one 64-bit number, so transfers running side by side in a folder hardly ever
    // meet.
    const std::uint64_t number = (std::uint64_t{random()} << 32) | random();
    std::string path = os::Join(folder, fmt::format("{}{}{}", kPartPrefix, number, kPartSuffix));
    auto file = os::CreateNew(path);
    if (file) return std::make_unique<TempFile>(std::move(*file), std::move(path));
    // Only a taken name is worth another draw. Other errors, such as a full disk or a missing
    // folder, return at once, as does the last try.
    if (!core::Is(file.error(), os::ErrExists) || i + 1 == kTempTries) {
      return core::Fail(file.error());
    }
  }
}

}  // namespace

core::Result<std::string> SafeName(std::string_view name) {
  // Both separators count on every platform, as the sender may run another system: "C:\docs\a.txt"
  // and "docs/a.txt" both give "a.txt". A name ending in a separator leaves nothing and fails
  // below with ErrBadName.
  if (const std::size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name.remove_prefix(cut + 1);
  }
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const core::DecodedRune d = core::DecodeRune(name, pos);
    pos += d.size;
    const char32_t r = d.rune;
    // These characters are dropped, not replaced. Invalid bytes go too, since they decode to the
    // replacement character.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || core::IsFormatChar(r) ||
        r == core::kReplacementChar) {
      continue;
    }
    switch (r) {
      case U'<':
      case U'>':
      case U':':
      case U'"':
      case U'|':
      case U'?':
      case U'*':
        mapped.push_back('_');
        break;
      default:
        core::AppendRune(mapped, r);
    }
  }
  // A view into mapped, which must not change from here on. Leading dots stay, so ".profile" keeps
  // its name, while "." and ".." trim to nothing and are refused.
  std::string_view trimmed = mapped;
  while (!trimmed.empty() && trimmed.front() == ' ')
    trimmed.remove_prefix(1);
  trimmed = TrimDotsAndSpacesAtEnd(trimmed);
  if (trimmed.empty()) return core::Fail(ErrBadName);
  std::string out = Fit(trimmed);
  // The prefix may push the name past the limits again: fit once more. The
  // result starts with "_", so it is neither reserved nor a partial file.
  if (IsReserved(out) || IsPartName(out)) out = Fit("_" + out);
  return out;
}

// The answer holds only for the moment of the look, as another program may take the name right
// after. ReceiveToDir therefore relies on a rename that never replaces, and calls this again when
// it fails.
core::Result<std::string> UniquePath(const std::string& folder, const std::string& name) {
  std::string path = os::Join(folder, name);
  auto exists = os::Exists(path);
  if (!exists) return core::Fail(exists.error());
  if (!*exists) return path;
  const std::size_t sep = name.find_last_of("/\\");
  const std::size_t start = sep == std::string::npos ? 0 : sep + 1;
  std::string_view stem = name;
  std::string_view extension;
  // The number goes before the last extension: "report.tar.gz" becomes "report.tar (1).gz". A dot
  // at the start of the last part is no extension, so ".profile" becomes ".profile (1)".
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > start) {
    stem = std::string_view(name).substr(0, dot);
    extension = std::string_view(name).substr(dot);
  }
  for (int n = 1; n <= kMaxNumber; ++n) {
    path = os::Join(folder, fmt::format("{} ({}){}", stem, n, extension));
    exists = os::Exists(path);
    if (!exists) return core::Fail(exists.error());
    if (!*exists) return path;
  }
  return core::Fail(ErrNoFreeName);
}

core::Status CheckHeader(std::string_view /*name*/, std::int64_t size, std::string_view sha256) {
  // The cast turns a negative size into a huge one, -1 into 2^64 - 1, so one comparison refuses
  // both kinds. Zero and exactly kMaxSize pass.
  if (static_cast<std::uint64_t>(size) > kMaxSize) return core::Fail(ErrTooLarge);
  auto digest = core::HexDecode(sha256);
  if (!digest || digest->size() != 32) return core::Fail(ErrBadChecksum);
  return {};
}

// Bytes reach the writer before the digest can be checked, so after any failure the caller must
// discard what was written; ReceiveToDir does so through its TempFile. The header is checked here
// as well for callers that come directly, and that check makes the cast of Size below sound.
core::Status Receive(core::Writer& writer, const Header& header, Reader& reader) {
  if (core::Status s = CheckHeader(header.Name, header.Size, header.SHA256); !s) return s;
  auto hasher = Sha256::Start();
  if (!hasher) return core::Fail(hasher.error());
  std::vector<std::uint8_t> buf(kCopyBuffer);
  auto left = static_cast<std::uint64_t>(header.Size);
  while (left > 0) {
    // Never asks for more than the file still lacks, so whatever follows it in the reader stays
    // unread. For 100000 bytes and full reads this is 65536, then 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    auto n = ReadSome(reader, std::span(buf).first(want));
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(ErrUnexpectedEnd);
    const auto chunk = std::span<const std::uint8_t>(buf).first(*n);
    if (core::Status s = hasher->Update(chunk); !s) return s;
    if (core::Status s = WriteAll(writer, chunk); !s) return s;
    left -= *n;
  }
  auto digest = hasher->Finish();
  if (!digest) return core::Fail(digest.error());
  // An empty file skips the loop and is still checked, against the digest of no data.
  if (!EqualFold(*digest, header.SHA256)) return core::Fail(ErrDamaged);
  return {};
}

core::Result<std::string> ReceiveToDir(const std::string& folder, const Header& header,
                                       Reader& reader) {
  // The name and header are checked before the temporary file is made, so a refused header creates
  // nothing in the folder.
  auto name = SafeName(header.Name);
  if (!name) return core::Fail(name.error());
  if (core::Status s = CheckHeader(header.Name, header.Size, header.SHA256); !s) {
    return core::Fail(s.error());
  }
  // Created in the target folder itself, so the rename at the end need not move data from another
  // file system.
  auto temp = CreateTemp(folder);
  if (!temp) return core::Fail(temp.error());
  FileWriter writer((*temp)->file);
  if (core::Status s = Receive(writer, header, reader); !s) return core::Fail(s.error());
  // Closed before the rename, because a write error may surface only on closing, and a file that
  // failed so must not get its final name.
  if (core::Status s = (*temp)->file.Close(); !s) return core::Fail(s.error());
  for (int i = 0; i < kRenameTries; ++i) {
    auto path = UniquePath(folder, *name);
    if (!path) return core::Fail(path.error());
    core::Status renamed = os::RenameNoReplace((*temp)->path, *path);
    if (renamed) {
      (*temp)->keep = true;
      // The mark is best effort and comes after the rename, so it cannot fail a file already
      // stored.
      os::MarkDownloaded(*path);
      return *path;
    }
    // Taken between the look and the rename: look again.
    if (!core::Is(renamed.error(), os::ErrExists)) return core::Fail(renamed.error());
  }
  return core::Fail(ErrNoFreeName);
}

// core::Is also recognises a sentinel wrapped in a platform error. Anything not listed gets the
// general sentence, so no path or system message reaches the technician. The limit in the first
// sentence has to follow kMaxSize.
std::string FriendlyError(const core::Error& err) {
  if (core::Is(err, ErrTooLarge)) return "The file is too large. The limit is 2 GiB.";
  if (core::Is(err, ErrDamaged)) return "The file arrived damaged, so it was discarded.";
  if (core::Is(err, core::ErrCancelled)) return "The transfer was cancelled.";
  if (core::Is(err, ErrDiskFull)) return "The disk on the PC is full, so the file was not saved.";
  if (core::Is(err, ErrUnexpectedEnd)) return "The transfer ended before the whole file arrived.";
  if (core::Is(err, ErrPermission)) return "The PC would not let the file be saved or read.";
  return "The transfer failed.";
}

// Reads the whole file once for its digest, then rewinds the same open file for SendStream, so the
// digest is known before the first byte is sent.
core::Result<Outgoing> OpenForSend(std::stop_token token, const std::string& path) {
  auto opened = os::OpenRegular(path);
  if (!opened) return core::Fail(opened.error());
  if (opened->size > kMaxSize) return core::Fail(ErrTooLarge);
  auto hasher = Sha256::Start();
  if (!hasher) return core::Fail(hasher.error());
  std::vector<std::uint8_t> buf(kCopyBuffer);
  for (;;) {
    if (token.stop_requested()) return core::Fail(core::ErrCancelled);
    auto n = opened->file.Read(buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    if (core::Status s = hasher->Update(std::span(buf).first(*n)); !s) return core::Fail(s.error());
  }
  // Hashing left the position at the end; without the rewind SendStream would read 0 bytes and
  // report ErrUnexpectedEnd.
  if (core::Status s = opened->file.SeekStart(); !s) return core::Fail(s.error());
  auto digest = hasher->Finish();
  if (!digest) return core::Fail(digest.error());
  Outgoing out;
  out.name = ValidName(os::BaseName(path));
  // The size as it was on opening, not a count of the bytes hashed. SendStream notices when the
  // file has since grown or shrunk.
  out.size = static_cast<std::int64_t>(opened->size);
  out.sha256 = std::move(*digest);
  out.file = std::make_unique<FileReader>(std::move(opened->file));
  return out;
}

core::Status SendStream(std::stop_token token, Link& link, Reader& reader, std::int64_t size) {
  if (size < 0) return core::Fail(ErrTooLarge);
  std::vector<std::uint8_t> buf(kChunk);
  auto left = static_cast<std::uint64_t>(size);
  while (left > 0) {
    // Checked before each chunk, so the queue may pass the mark by one: at exactly 1048576 bytes
    // waiting, another 16384 may still go out.
    while (link.BufferedAmount() > kQueued) {
      if (core::Status s = core::SleepFor(token, 2ms); !s) return s;
    }
    // Needed besides the sleep, which a link that drains quickly never reaches.
    if (token.stop_requested()) return core::Fail(core::ErrCancelled);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
    auto n = ReadSome(reader, std::span(buf).first(want));
    if (!n) return core::Fail(n.error());
    if (*n == 0) return core::Fail(ErrUnexpectedEnd);  // the file shrank
    if (core::Status s = link.Send(std::span(buf).first(*n)); !s) return s;
    left -= *n;
  }
  // One byte more is asked for to see whether the file goes on. By then all size bytes are sent,
  // so on ErrChanged the other end already has the announced amount.
  std::array<std::uint8_t, 1> extra{};
  auto n = ReadSome(reader, extra);
  if (!n) return core::Fail(n.error());
  if (*n > 0) return core::Fail(ErrChanged);  // the file grew
  return {};
}

// A transfer still running has a partial file of the same form, so max_age must be longer than
// such a file may go unmodified. The sweep is best effort: a folder that cannot be listed gives 0,
// and a file that cannot be examined or removed is passed over uncounted.
int SweepStale(const std::string& folder, std::chrono::seconds max_age) {
  auto names = os::List(folder);
  if (!names) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  for (const std::string& name : *names) {
    if (!IsPartName(name)) continue;
    const std::string path = os::Join(folder, name);
    auto info = os::Lstat(path);
    // Lstat does not follow links, so a link or folder with such a name is left alone.
    if (!info || !info->regular) continue;
    if (now - info->modified >= max_age && os::Remove(path)) ++removed;
  }
  return removed;
}

}  // namespace ovrix::transfer
