// The H.264 encoder the streaming loop drives, and its errors.
//
// An Encoder turns captured BGRA pictures into H.264 constrained baseline
// Annex B access units in which every keyframe carries its SPS and PPS, so a
// viewer can start at any keyframe. Behind every Encoder one worker thread owns
// the codec (worker_encoder.h); the calls here hand pictures to it and wait a
// bounded time, so a hung codec cannot block the caller.
//
// Threads: Encode, Close and Name are called from one thread (the streaming
// loop), and Close must not overlap an Encode of the same encoder.
// RequestKeyframe and SetBitrate may be called from any thread at any time;
// they take effect at the next picture the worker encodes. The caller owns the
// Encoder; destroying it closes it first if Close was not called.
#ifndef OVRIX_ENCODE_ENCODER_H_
#define OVRIX_ENCODE_ENCODER_H_

#include <memory>
#include <string>

#include "capture/capture.h"
#include "core/encoding.h"
#include "core/error.h"

namespace ovrix::encode {

// No encoder could be set up: every candidate failed its setup or trial
// encode, was skipped because its setup hung earlier in this process, or setup
// never started. The text lists the reasons, one per line. Streaming cannot go
// on without an encoder; trying again at once meets the same encoders.
inline const core::Error& ErrNoUsableEncoder = core::Sentinel("encode: no usable encoder");

// The encoder is closed, or an earlier Encode ran out of time and left it dead:
// close it and open a new one.
inline const core::Error& ErrEncoderClosed = core::Sentinel("encode: encoder closed");

// The supervisor of an encoder's setup gave up on the worker doing it. Used
// inside setup only: the worker that meets it ends quietly; no caller of New
// ever receives it.
inline const core::Error& ErrSetupAbandoned = core::Sentinel("encode: setup abandoned");

class Encoder {
 public:
  virtual ~Encoder() = default;

  // Stops the encoder and its worker, waiting up to 5 s for the worker to end;
  // if it does not, fails with "encode: encoder did not shut down" and leaves
  // the worker to end by itself. Later calls succeed at once.
  virtual core::Status Close() = 0;

  // Encodes one picture. The bytes are zero or more Annex B access units one
  // after another; empty while the codec still holds the picture. The picture's
  // width and height rounded down to even must be the encoder's, and its rows
  // must fit its Stride and bytes; those checks fail before the worker sees
  // anything. A call that takes longer than 5 s fails with "encode: encoder
  // stuck" and leaves the encoder dead (later calls fail with
  // ErrEncoderClosed); any other failure leaves it usable. A picture whose
  // Changed is false is the same as the one given before it (the refresh of
  // a still screen), which the encoder may use to bring the viewer's picture
  // closer to it.
  [[nodiscard]] virtual core::Result<core::Bytes> Encode(const capture::Frame& frame) = 0;

  // The display name of the codec in use, e.g. "OpenH264 (software)".
  [[nodiscard]] virtual std::string Name() const = 0;

  // Makes the next encoded picture a keyframe; requests before one picture
  // count once.
  virtual void RequestKeyframe() = 0;

  // The mean bit rate in kilobits per second for the pictures that follow;
  // 0 (or less) changes nothing. The codec may refuse; that is not reported.
  virtual void SetBitrate(int kbps) = 0;
};

// Opens the platform's default encoder for width x height pictures at 30
// pictures a second and 2500 kbps. A width or height below 2 fails with
// "encode: bad encoder settings <w>x<h> <fps> fps <kbps> kbps" (the size
// rounded down to even); every other failure wraps ErrNoUsableEncoder. Blocks
// the caller during setup, at most 12 s per setup step (a step that overruns
// is skipped by every later setup in this process).
[[nodiscard]] core::Result<std::unique_ptr<Encoder>> New(int width, int height);

}  // namespace ovrix::encode

#endif  // OVRIX_ENCODE_ENCODER_H_
