// DKIM keys of the mail domains: one 2048-bit RSA key per domain, kept across deletions.
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/files.h"
#include "core/run.h"
#include "mail/dkim.h"
#include "mail/model.h"

namespace zv {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// Reports the oldest error in OpenSSL's queue and clears the rest, so a later failure is not
// described by a stale entry.
std::unexpected<Error> sslFail(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return fail(what + ": " + buf);
}

// PEM_read_bio allocates name, header and data only on success, so the early return has nothing to
// free.
Result<PKeyPtr> parseKey(const std::string& pem) {
  BIOPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return userErr("Повреждён DKIM-ключ");
  }
  // d2i_PrivateKey moves the pointer it is given past the bytes it read; the copy keeps data valid
  // for OPENSSL_free.
  const unsigned char* p = data;
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!key) return sslFail("DKIM-ключ");
  return key;
}

// PKCS#1 ("RSA PRIVATE KEY"), the form opendkim-genkey writes too.
Result<std::string> pkcs1PEM(EVP_PKEY* key) {
  // A null der makes OpenSSL allocate the buffer, which then has to be freed here.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return sslFail("DKIM-ключ");
  BIOPtr bio(BIO_new(BIO_s_mem()));
  int ok = bio ? PEM_write_bio(bio.get(), "RSA PRIVATE KEY", "", der, n) : 0;
  // Wipes the private key bytes before releasing them, whether or not the PEM was written.
  OPENSSL_clear_free(der, size_t(n));
  if (ok <= 0) return sslFail("DKIM-ключ");
  char* out = nullptr;
  // out points into memory the BIO owns, so the text is copied before bio is destroyed.
  long len = BIO_get_mem_data(bio.get(), &out);
  std::string pem(out, size_t(len));
  return pem;
}

Result<std::string> publicBase64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return sslFail("DKIM-ключ");
  // Base64 takes 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock
  // adds: 294 bytes give 392 + 1. The resize below drops the NUL. The output has no line breaks,
  // so it fits a DNS value as it is.
  std::string b64(size_t(4 * ((n + 2) / 3)) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, n);
  OPENSSL_free(der);
  b64.resize(size_t(m));
  return b64;
}

}  // namespace

Result<std::string> createDKIM(const std::string& domain) {
  const std::string path = dkimKeyPath(domain);
  PKeyPtr key;
  // An existing key is reused, which keeps an already published DNS record valid. One that cannot
  // be parsed is an error and is not overwritten.
  if (fileExists(path)) {
    auto parsed = parseKey(readFile(path));
    if (!parsed) return std::unexpected(parsed.error());
    key = std::move(*parsed);
  } else {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    if (!key) return sslFail("DKIM-ключ");
    auto pem = pkcs1PEM(key.get());
    if (!pem) return std::unexpected(pem.error());
    if (auto st = writeFile(path, *pem, 0600); !st) return std::unexpected(st.error());
  }
  // opendkim reads the key after dropping to its own user and refuses a key that anyone else
  // could read: owned by that user, mode 0600.
  if (auto r = run("chown", {"opendkim:opendkim", path}); !r.ok()) return std::unexpected(*r.err);
  return publicBase64(key.get());
}

}  // namespace zv
