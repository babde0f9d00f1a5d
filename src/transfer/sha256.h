// SHA-256 over a stream of bytes, from the platform's crypto library
// (sha256_linux.cpp: OpenSSL; sha256_win.cpp: BCrypt). Internal to the
// package.
#ifndef OVRIX_TRANSFER_SHA256_H_
#define OVRIX_TRANSFER_SHA256_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace ovrix::transfer {

class Sha256 {
 public:
  [[nodiscard]] static core::Result<Sha256> Start();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  [[nodiscard]] core::Status Update(std::span<const std::uint8_t> data);
  // The digest as 64 lower-case hexadecimal digits. Call once, last.
  [[nodiscard]] core::Result<std::string> Finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace ovrix::transfer

#endif  // OVRIX_TRANSFER_SHA256_H_
