// SHA-256 through the BCrypt primitives of Windows.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "core/encoding.h"
#include "transfer/sha256.h"

namespace ovrix::transfer {
namespace {

// NTSTATUS is signed and failures have the top bit set: 0xC0000008 is negative, while 0 and
// informational codes pass.
bool Ok(NTSTATUS status) {
  return status >= 0;
}

core::Error BcryptError(const char* what, NTSTATUS status) {
  // The unsigned cast prints the bits without a minus sign; the width of 10 includes the 0x, so 5
  // becomes 0x00000005.
  return core::Errorf("sha256: {}: status {:#010x}", what, static_cast<unsigned long>(status));
}

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The hash goes before the provider it was created from. The null checks cover a State that
  // Start left half built.
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

core::Result<Sha256> Sha256::Start() {
  auto state = std::make_unique<State>();
  NTSTATUS status = BCryptOpenAlgorithmProvider(&state->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!Ok(status)) return core::Fail(BcryptError("open the algorithm", status));
  // With no buffer and size 0 for the hash object, BCrypt allocates that memory itself; the next
  // null and 0 mean no key, so this is a plain hash.
  status = BCryptCreateHash(state->alg, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!Ok(status)) return core::Fail(BcryptError("create a hash", status));
  return Sha256(std::move(state));
}

core::Status Sha256::Update(std::span<const std::uint8_t> data) {
  // BCryptHashData takes a ULONG length: feed large spans in parts.
  constexpr std::size_t kPart = 1u << 30;
  // Empty data makes no call and succeeds. 2.5 GiB goes in as 1, 1 and 0.5 GiB, with the same
  // digest as in one piece.
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kPart);
    const NTSTATUS status =
        BCryptHashData(state_->hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0);
    if (!Ok(status)) return core::Fail(BcryptError("hash", status));
    data = data.subspan(n);
  }
  return {};
}

core::Result<std::string> Sha256::Finish() {
  // BCryptFinishHash wants the exact digest length, which for SHA-256 is 32 bytes.
  std::array<std::uint8_t, 32> digest{};
  const NTSTATUS status =
      BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!Ok(status)) return core::Fail(BcryptError("finish", status));
  return core::HexEncode(digest);
}

}  // namespace ovrix::transfer
