// Reading certificates and the rules for names, coverage and expiry.
#include <arpa/inet.h>

#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>

#include "certs/model.h"
#include "core/files.h"
#include "core/globals.h"
#include "core/names.h"
#include "core/state.h"

namespace zv {

// The first character must be a letter or digit, which rules out "..", hidden files and anything
// that looks like an option. No slash can pass, and saveCert relies on that when it builds file
// paths from the name. The pattern is compiled once, on the first call.
bool validCertName(std::string_view name) {
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,100}$");
  return RE2::FullMatch(name, re);
}

Result<X509Ptr> parseCertPEM(std::string_view pem) {
  // Find the first PEM block of any type, then parse its body as DER.
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  // PEM_read_bio allocates all three buffers and leaves them to the caller. They can be freed
  // before x is examined because d2i_X509 builds its own structure.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(b, &name, &header, &data, &len);
  BIO_free(b);
  if (!ok) {
    ERR_clear_error();
    return userErr("Не PEM-сертификат");
  }
  // d2i_X509 moves the pointer it is given, so it gets a copy and data still points at the start
  // for OPENSSL_free. A PEM block of another type, such as a key, gets this far and fails here
  // with the x509 message.
  const unsigned char* p = data;
  X509* x = d2i_X509(nullptr, &p, len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!x) {
    unsigned long e = ERR_peek_last_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    return fail(fmt::format("x509: {}", r ? r : "неверная структура сертификата"));
  }
  return X509Ptr(x);
}

Result<X509Ptr> parseCertFile(const std::string& path) {
  std::string full = P(path);
  if (!fileExists(path)) return fail(fmt::format("open {}: файл не найден", full));
  return parseCertPEM(readFile(path));
}

namespace {

// Returns the first entry of the given kind as UTF-8. A missing name, a missing entry and a failed
// conversion all give an empty string, so callers cannot tell them apart.
std::string nameEntry(X509_NAME* n, int nid) {
  if (!n) return "";
  int i = X509_NAME_get_index_by_NID(n, nid, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), size_t(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

std::string certIssuerCN(X509* x) {
  return nameEntry(X509_get_issuer_name(x), NID_commonName);
}
std::string certSubjectCN(X509* x) {
  return nameEntry(X509_get_subject_name(x), NID_commonName);
}

// Time{} stands for a date that could not be read. The broken-down time is in GMT, hence timegm;
// mktime would shift it by the server's zone.
Time certNotAfter(X509* x) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) return Time{};
  return Time::fromUnix(int64_t(timegm(&tm)));
}

std::vector<std::string> certNames(X509* x) {
  std::vector<std::string> dns, ips;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  // X509_get_ext_d2i returns null when there are no alternative names, and the loop is then
  // skipped.
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); i++) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) {
      auto* s = g->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       size_t(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      auto* s = g->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      // inet_ntop reads a fixed 4 or 16 bytes, so an entry of another length is dropped rather
      // than read past its end.
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
        ips.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(sans);
  ERR_clear_error();
  dns.insert(dns.end(), ips.begin(), ips.end());
  if (dns.empty()) {
    std::string cn = certSubjectCN(x);
    if (!cn.empty()) dns.push_back(cn);
  }
  return dns;
}

// Loading already proves that the key belongs to the certificate; then come the name and the
// dates. The object returned is the very one checked, so syncPanelTLSLocked publishes it without
// reading the files again.
Result<std::shared_ptr<const CertKey>> validatedPair(const std::string& crt, const std::string& key,
                                                     const std::string& name) {
  auto pair = loadCertKeyFiles(P(crt), P(key));
  if (!pair) return std::unexpected(wrap("Сертификат/ключ: {}", pair.error()));
  X509* leaf = (*pair)->leaf;
  unsigned char ip[16];
  bool isIP =
      inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1;
  int match;
  if (isIP) {
    match = X509_check_ip_asc(leaf, name.c_str(), 0);
  } else {
    // Host names come only from the alternative names, and a wildcard stands for a whole label.
    std::string host = name;
    // A fully qualified "a.example." is matched as "a.example". A name of just "." becomes empty
    // and counts as not covered.
    if (!host.empty() && host.back() == '.') host.pop_back();
    match = host.empty() ? 0
                         : X509_check_host(leaf, host.data(), host.size(),
                                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                           nullptr);
  }
  ERR_clear_error();
  // OpenSSL returns 0 for no match and negative values for errors; both refuse the certificate.
  if (match != 1) return userErr("Сертификат не покрывает имя {}", name);
  time_t now = time_t(Time::now().sec);
  // X509_cmp_time gives -1 for a time earlier than or equal to now. A certificate starting this
  // very second is therefore accepted, and one ending this second is refused.
  if (X509_cmp_time(X509_get0_notBefore(leaf), &now) > 0 ||
      X509_cmp_time(X509_get0_notAfter(leaf), &now) < 0)
    return userErr("Срок действия сертификата ещё не начался или уже истёк");
  return pair;
}

// Without the early return, an empty name would match a setting that is itself empty.
bool certInUseLocked(const std::string& name) {
  if (name.empty()) return false;
  return name == state.Settings.PanelCert || name == state.Mail.Certificate;
}

bool certCovers(const Cert& c, const std::string& domain) {
  for (const auto& d : c.Domains) {
    if (d == domain) return true;
    if (d.starts_with("*.")) {
      // "*.example.com" becomes ".example.com", which "shop.example.com" ends with and the bare
      // "example.com" does not. The comparison is case-sensitive.
      std::string suffix = "." + d.substr(2);
      if (domain.size() > suffix.size() && domain.ends_with(suffix)) return true;
    }
  }
  return false;
}

bool certExpiryWarns(const Cert& c, const Time& now) {
  // An unreadable file leaves the expiry unknown; warning about year 1 would only mislead.
  if (c.Type == CertType::self || c.Expires.isZero()) return false;
  // 1209600 seconds are 14 days. An expired certificate gives a negative difference and so keeps
  // warning.
  return c.Expires.since(now) < 1209600.0;
}

std::string certExpiryDate(const Time& t) {
  time_t s = time_t(t.sec);
  struct tm tm {};
  gmtime_r(&s, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so 2 prints as "03" and 131 as "2031". The day is
  // the UTC one.
  return fmt::format("{:02}.{:02}.{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

}  // namespace zv
