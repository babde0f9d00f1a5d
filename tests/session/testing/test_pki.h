// A throwaway certificate authority for tests of TLS clients.
//
// Everything is made in memory when the test runs (EC P-256 keys, SHA-256
// signatures); only the CA certificate is written to disk, in a fresh
// temporary folder that the destructor removes, so a client can load it the
// way it loads a trust file in production.
//
//   TestPKI pki;
//   KeyPair server = pki.Issue({"localhost", "127.0.0.1"});
//   client_tls.load_verify_file(pki.CAFile());
//
// Failures to make keys or certificates throw std::runtime_error: a test
// cannot go on without them.
#ifndef OVRIX_TESTS_SESSION_TESTING_TEST_PKI_H_
#define OVRIX_TESTS_SESSION_TESTING_TEST_PKI_H_

#include <memory>
#include <string>
#include <vector>

namespace ovrix::testing {

// A certificate and its private key, both PEM (the key as PKCS#8).
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestPKI {
 public:
  // Makes a new CA (self-signed, basicConstraints CA:TRUE, keyUsage
  // keyCertSign) and writes its certificate to a file in a fresh temporary
  // folder, removed by the destructor.
  TestPKI();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  // Path of the PEM file holding the CA certificate.
  const std::string& CAFile() const { return ca_file_; }
  const std::string& CAPem() const { return ca_pem_; }

  // A leaf certificate signed by this CA for the given subjectAltNames:
  // entries that parse as IP addresses (v4 or v6) become IP SANs, others DNS
  // SANs. extendedKeyUsage serverAuth, valid from one hour ago for one day.
  KeyPair Issue(const std::vector<std::string>& names) const;

  // A leaf certificate for the names, self-signed (not by this CA): a server
  // the client must refuse.
  static KeyPair SelfSigned(const std::vector<std::string>& names);

 private:
  struct Authority;  // the CA's key and certificate

  std::unique_ptr<Authority> ca_;
  std::string folder_;
  std::string ca_file_;
  std::string ca_pem_;
};

}  // namespace ovrix::testing

#endif  // OVRIX_TESTS_SESSION_TESTING_TEST_PKI_H_
