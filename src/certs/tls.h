// The certificate the HTTPS server presents, swapped atomically and read by every handshake.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/error.h"

namespace zv {

// A loaded certificate chain and private key, ready for SSL_use_* in a certificate callback.
struct CertKey {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // intermediates after the leaf, may be empty
  EVP_PKEY* key = nullptr;
  CertKey() = default;
  CertKey(const CertKey&) = delete;
  CertKey& operator=(const CertKey&) = delete;
  ~CertKey();
};

extern std::atomic<std::shared_ptr<const CertKey>> currentPanelCert;

// Puts currentPanelCert on a handshake; false when there is none (the server's certificate
// provider).
bool presentPanelCert(SSL* s);

// Loads a PEM chain and key (real paths, no root prefix) and checks that they match.
Result<std::shared_ptr<const CertKey>> loadCertKeyFiles(const std::string& crtPath,
                                                        const std::string& keyPath);
Result<std::shared_ptr<const CertKey>> loadCertKeyPEM(const std::string& crtPEM,
                                                      const std::string& keyPEM);

// Paths of the fallback panel certificate (homeDir/etc/panel.crt, panel.key), made when missing.
Result<std::pair<std::string, std::string>> panelCert();
// Applies Settings.PanelCert to currentPanelCert; caller holds stateMu.
Status syncPanelTLSLocked();

// The one generator of self-signed certificates: ECDSA P-256, (certificate PEM, key PEM).
Result<std::pair<std::string, std::string>> selfSigned(const std::vector<std::string>& names,
                                                       int days);

}  // namespace zv
