// ovrix_e2e_trust: adds the certificate authorities of a PEM file to the
// machine's ROOT certificate store, so that a Windows program run in the
// suite's Wine prefix trusts the suite's throwaway server certificate the
// way it trusts any other: through the system's trust store.
//
//   ovrix_e2e_trust.exe CA.pem
//
// Prints one line per certificate added ("added CN") and exits 0, or prints
// why not and exits 1.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct StoreClose {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};

// The DER bytes of each certificate block of a PEM text.
std::vector<std::vector<BYTE>> certificatesOf(const std::string& pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::vector<BYTE>> found;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) {
        der.resize(size);
        found.push_back(std::move(der));
      }
    }
    at = end + kEnd.size();
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ovrix_e2e_trust CA.pem\n");
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ovrix_e2e_trust: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::vector<std::vector<BYTE>> certificates = certificatesOf(pem);
  if (certificates.empty()) {
    std::fprintf(stderr, "ovrix_e2e_trust: %s holds no certificate\n", argv[1]);
    return 1;
  }
  const std::unique_ptr<void, StoreClose> store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT"));
  if (!store) {
    std::fprintf(stderr, "ovrix_e2e_trust: cannot open the machine's ROOT store (error %lu)\n",
                 GetLastError());
    return 1;
  }
  for (const std::vector<BYTE>& der : certificates) {
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
      std::fprintf(stderr, "ovrix_e2e_trust: cannot add a certificate (error %lu)\n",
                   GetLastError());
      return 1;
    }
    char name[256] = {};
    CertGetNameStringA(added, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
    CertFreeCertificateContext(added);
    std::printf("added %s\n", name);
  }
  return 0;
}
