/*
 * Loads, generates and publishes TLS key pairs. PEM text, from memory or from files, becomes a
 * CertKey only once its private key is known to match the leaf certificate. syncPanelTLSLocked
 * sends the pair chosen in the settings through validatedPair and stores it in a shared atomic
 * pointer, from which presentPanelCert equips a connection, so a replaced certificate is picked up
 * without a restart. Self-signed pairs are built in memory as PEM text, and panelCert keeps one on
 * disk. syncPanelTLSLocked reads the state, so its caller must hold stateMu.
 */
#include "certs/tls.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <mutex>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "certs/certs.h"
#include "core/files.h"
#include "core/find.h"
#include "core/globals.h"
#include "core/state.h"
#include "core/timeutil.h"

namespace zv {

// Readers need no lock: each load takes its own reference, so a pair replaced during use lives
// until its last user lets go. It is null until the first store.
std::atomic<std::shared_ptr<const CertKey>> currentPanelCert;

// The OpenSSL free functions accept null, so a CertKey left half filled by an early return in
// loadCertKeyPEM is released correctly too.
CertKey::~CertKey() {
  X509_free(leaf);
  if (chain) sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
}

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's memory without copying it, so the text must outlive the BIO.
BioPtr memBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), int(s.size())));
}

// The pointer still belongs to the BIO, hence the copy into a string.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

// The first OpenSSL error in the queue as text, clearing the queue.
std::string sslReason() {
  unsigned long e = ERR_peek_last_error();
  std::string r = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "" : "";
  ERR_clear_error();
  return r;
}

}  // namespace

// Order in the text matters: the first certificate is taken as the leaf and the ones after it as
// its chain. Neither names nor dates are looked at here; validatedPair does that.
Result<std::shared_ptr<const CertKey>> loadCertKeyPEM(const std::string& crtPEM,
                                                      const std::string& keyPEM) {
  auto ck = std::make_shared<CertKey>();
  auto cb = memBio(crtPEM);
  ck->leaf = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!ck->leaf) {
    ERR_clear_error();
    return fail("в сертификате нет блока CERTIFICATE");
  }
  ck->chain = sk_X509_new_null();
  // Reading goes on from where the leaf ended in the same BIO. The stack takes over each
  // certificate, and ~CertKey frees them with it.
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr))
    sk_X509_push(ck->chain, x);
  ERR_clear_error();  // the end of the text reads as "no start line"
  auto kb = memBio(keyPEM);
  ck->key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!ck->key) {
    ERR_clear_error();
    return fail("в ключе нет закрытого ключа в формате PEM");
  }
  // Catches a key from another certificate at load time, before the pair can be published.
  if (X509_check_private_key(ck->leaf, ck->key) != 1) {
    ERR_clear_error();
    return fail("закрытый ключ не соответствует открытому ключу сертификата");
  }
  return std::shared_ptr<const CertKey>(std::move(ck));
}

// The local pointer keeps the pair alive through all three calls, even if another thread publishes
// a new one meanwhile. The SSL object takes its own references, so nothing here has to outlive the
// function.
bool presentPanelCert(SSL* s) {
  auto ck = currentPanelCert.load();
  if (!ck || !ck->leaf || !ck->key) return false;
  if (SSL_use_certificate(s, ck->leaf) != 1) return false;
  if (SSL_use_PrivateKey(s, ck->key) != 1) return false;
  if (ck->chain && SSL_set1_chain(s, ck->chain) != 1) return false;
  return true;
}

Result<std::shared_ptr<const CertKey>> loadCertKeyFiles(const std::string& crtPath,
                                                        const std::string& keyPath) {
  // Read directly: these are real paths that the caller has already mapped (or the panel's own).
  auto slurp = [](const std::string& path) -> Result<std::string> {
    // Only a failed open is reported as a file error. An empty file yields an empty string, which
    // loadCertKeyPEM then refuses for lack of a PEM block.
    BioPtr b(BIO_new_file(path.c_str(), "r"));
    if (!b) {
      ERR_clear_error();
      return fail(fmt::format("open {}: файл не читается", path));
    }
    std::string out;
    char buf[4096];
    int n;
    while ((n = BIO_read(b.get(), buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  };
  auto crt = slurp(crtPath);
  if (!crt) return std::unexpected(crt.error());
  auto key = slurp(keyPath);
  if (!key) return std::unexpected(key.error());
  return loadCertKeyPEM(*crt, *key);
}

// Returns the certificate and then its key, both as PEM text. The first name doubles as the common
// name, and all names go into the alternative names, the only place validatedPair looks for host
// names.
Result<std::pair<std::string, std::string>> selfSigned(const std::vector<std::string>& names,
                                                       int days) {
  if (names.empty()) return fail("selfSigned: нет имён");
  EVP_PKEY* rawKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!rawKey) return fail("ключ ECDSA: " + sslReason());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(rawKey, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return fail("X509_new: " + sslReason());
  // X.509 versions count from 0, so 2 means version 3, the one that allows extensions.
  X509_set_version(x.get(), 2);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || !BN_rand(serial.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return fail("серийный номер: " + sslReason());

  Time now = Time::now();
  // The start lies an hour back so that a client with a slightly slow clock does not see a
  // certificate from the future. The widening matters for long terms: from 24856 days on, the
  // product no longer fits a 32-bit int.
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), time_t(now.sec - 3600)) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), time_t(now.sec + int64_t(days) * 86400)))
    return fail("срок действия: " + sslReason());

  X509_NAME* subj = X509_get_subject_name(x.get());
  auto addEntry = [&](const char* field, const std::string& v) {
    return X509_NAME_add_entry_by_txt(subj, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      int(v.size()), -1, 0) == 1;
  };
  if (!addEntry("CN", names[0]) || !addEntry("O", "ZENIVOLTA self-signed"))
    return fail("имя субъекта: " + sslReason());
  // Using the subject as issuer is what makes the certificate self-issued. The name is copied, and
  // subj itself stays owned by x.
  X509_set_issuer_name(x.get(), subj);
  X509_set_pubkey(x.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return fail("расширение сертификата: " + sslReason());
    // X509_add_ext stores a copy, so the original is freed on each turn.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }

  // Names are built by hand: the text form of the extension would treat commas in a name as
  // separators, and the order of the entries must follow `names`.
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> sans(sk_GENERAL_NAME_new_null(),
                                                                     GENERAL_NAMES_free);
  std::vector<GENERAL_NAME*> dns, ips;
  for (const auto& n : names) {
    unsigned char buf[16];
    // len also tells the kind: 4 or 16 for the bytes of an IP address, 0 for a DNS name.
    int len = 0;
    if (inet_pton(AF_INET, n.c_str(), buf) == 1)
      len = 4;
    else if (inet_pton(AF_INET6, n.c_str(), buf) == 1)
      len = 16;
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (len) {
      ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(o, buf, len);
      // Ownership moves step by step: the string to the entry here, and the entry to sans in the
      // pushes below. From then on the smart pointer frees everything.
      GENERAL_NAME_set0_value(g, GEN_IPADD, o);
      ips.push_back(g);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, n.data(), int(n.size()));
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
      dns.push_back(g);
    }
  }
  // DNS names go first and IP addresses after them, each group in the order of names; certNames
  // reads them back in the same order.
  for (auto* g : dns) sk_GENERAL_NAME_push(sans.get(), g);
  for (auto* g : ips) sk_GENERAL_NAME_push(sans.get(), g);
  if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return fail("имена сертификата: " + sslReason());

  // Signing comes last because the signature covers every field and extension set above. Success
  // returns the signature's length, hence the test for a positive value.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("подпись: " + sslReason());

  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key text is unencrypted and whoever stores it must restrict access,
  // as panelCert does with mode 0600.
  if (!PEM_write_bio_X509(cb.get(), x.get()) ||
      !PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr))
    return fail("PEM: " + sslReason());
  return std::pair{bioText(cb.get()), bioText(kb.get())};
}

// Returns file paths, although the type is the same as for selfSigned, which returns PEM text.
Result<std::pair<std::string, std::string>> panelCert() {
  std::string crt = homeDir + "/etc/panel.crt", key = homeDir + "/etc/panel.key";
  // The certificate file alone decides whether a pair exists. The key is therefore written first
  // below: if the process stops between the two writes, the next call still finds no certificate
  // and makes a new pair.
  if (access(crt.c_str(), F_OK) == 0) return std::pair{crt, key};
  char host[256] = {};
  // The last byte stays zero because gethostname may leave a truncated name unterminated.
  if (gethostname(host, sizeof host - 1) != 0 || !host[0])
    std::snprintf(host, sizeof host, "localhost");
  auto pem = selfSigned({host, "localhost", "127.0.0.1"}, 3650);
  if (!pem) return std::unexpected(pem.error());
  (void)writeFileRaw(key, pem->second, 0600);
  (void)writeFileRaw(crt, pem->first, 0644);
  return std::pair{crt, key};
}

// An empty setting counts as success and leaves the published pair as it is. So does every
// failure: the store is reached only after all checks, and until then connections go on with the
// previous pair.
Status syncPanelTLSLocked() {
  const Settings& s = state.Settings;
  if (s.PanelCert.empty()) return {};
  const Cert* c = find(state.Certs, &Cert::Name, s.PanelCert);
  if (!c) return userErr("Сертификат панели не найден");
  auto pair = validatedPair(c->Crt, c->Key, s.PanelDomain);
  if (!pair) return std::unexpected(pair.error());
  currentPanelCert.store(*pair);
  return {};
}

}  // namespace zv
