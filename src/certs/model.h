// The certificate records' rules: reading certificates, names, coverage and expiry. Pure but
// for certInUseLocked, which reads the state.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "certs/tls.h"
#include "core/error.h"
#include "core/state.h"

namespace zv {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// ^[a-zA-Z0-9][a-zA-Z0-9._-]{0,100}$
bool validCertName(std::string_view name);

// Reads a file under the root prefix and parses its first PEM block, whatever its type.
Result<X509Ptr> parseCertFile(const std::string& path);
// Same for PEM text already in memory.
Result<X509Ptr> parseCertPEM(std::string_view pem);

// Facts read back from a certificate.
std::string certIssuerCN(X509* x);
std::string certSubjectCN(X509* x);
Time certNotAfter(X509* x);
// DNS names, then IP addresses as text; the subject common name when both are empty.
std::vector<std::string> certNames(X509* x);

// Loads the pair from two files under the root prefix and checks it for `name` and for now.
Result<std::shared_ptr<const CertKey>> validatedPair(const std::string& crt, const std::string& key,
                                                     const std::string& name);

// Whether a record's name is the panel's or the mail server's certificate. Caller holds stateMu.
bool certInUseLocked(const std::string& name);
// Whether `domain` is one of the certificate's names or under one of its wildcards.
bool certCovers(const Cert& c, const std::string& domain);

// Whether the renewal pass warns about this record at time `now`.
bool certExpiryWarns(const Cert& c, const Time& now);
// "dd.mm.yyyy" in the zone of the stored time (UTC for times read from certificates).
std::string certExpiryDate(const Time& t);

}  // namespace zv
