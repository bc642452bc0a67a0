// The certificate store: generation, parsing, issuance through certbot, binding to sites and
// the daily renewal pass.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "certs/tls.h"
#include "core/change.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/run.h"
#include "core/state.h"

namespace zv {

inline constexpr const char* kCertDir = "/etc/nginx/zenivolta/ssl/";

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

// The certbot arguments for an issuance (exposed so that their exact form can be checked).
std::vector<std::string> certbotArgs(const std::string& name,
                                     const std::vector<std::string>& domains,
                                     const std::string& email, bool systemd);
// The user-facing text of a failed issuance: from "Detail:" on, at most 600 bytes.
std::string certbotFailure(std::string_view out);

Result<Cert> issueLE(const std::string& name, const std::vector<std::string>& domains,
                     const std::string& email, bool attach);
Result<Cert> saveCert(const std::string& name, CertType type, const std::string& crtPEM,
                      const std::string& site, const std::string& keyPEM);
// Caller holds stateMu; `cert` must be the stored record (its LastErr is updated).
void attachCert(Cert& cert, const std::string& domain);

// Whether the renewal pass warns about this record at time `now`.
bool certExpiryWarns(const Cert& c, const Time& now);
// "dd.mm.yyyy" in the zone of the stored time (UTC for times read from certificates).
std::string certExpiryDate(const Time& t);

void renewCerts();

void registerSSL();

// Certificates sit below sites: a new or renewed certificate must reach the sites that use it,
// but this library cannot call the sites code, so the program fills this in at start. It
// rewrites one site's server configuration from its record; caller holds stateMu.
using SiteReapplier = std::function<Status(const Site&)>;
void setSiteReapplier(SiteReapplier fn);
Status reapplySite(const Site& site);
// The undo of a change that moved sites to or off certificates: made after the change, it
// re-applies every site whose certificate differs between then and the state it runs on (the
// state as it was saved). Caller holds stateMu when it runs.
Undo reapplyMovedSites();

// Every certbot run goes through here: certbot refuses to start while another instance runs
// (the hourly automatic pass, a site's follow-up job and an administrator's request can meet),
// so the panel queues its own runs instead of failing one of them.
RunResult runCertbot(std::chrono::milliseconds limit, const std::vector<std::string>& args);

}  // namespace zv
