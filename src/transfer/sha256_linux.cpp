// SHA-256 through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <utility>

#include "core/encoding.h"
#include "transfer/sha256.h"

namespace ovrix::transfer {

struct Sha256::State {
  struct FreeContext {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  // Frees the context with its State, also when Start gives up halfway.
  std::unique_ptr<EVP_MD_CTX, FreeContext> ctx;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defaulted here rather than in the header because unique_ptr needs the complete State to delete
// it.
Sha256::~Sha256() = default;

core::Result<Sha256> Sha256::Start() {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_MD_CTX_new());
  // A failed allocation is caught first, so EVP_DigestInit_ex is not reached with a null context.
  if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return core::Fail(core::Error::New("sha256: cannot start a digest"));
  }
  return Sha256(std::move(state));
}

core::Status Sha256::Update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    return core::Fail(core::Error::New("sha256: cannot hash"));
  }
  return {};
}

core::Result<std::string> Sha256::Finish() {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // The buffer has room for OpenSSL's largest digest, so only the first size bytes are encoded: 32
  // bytes give 64 digits. The context is not started again afterwards.
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &size) != 1 || size != 32) {
    return core::Fail(core::Error::New("sha256: cannot finish the digest"));
  }
  return core::HexEncode(std::span(digest).first(size));
}

}  // namespace ovrix::transfer
