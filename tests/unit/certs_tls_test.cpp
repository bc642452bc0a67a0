#include <arpa/inet.h>

#include <ctime>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "certs/certs.h"
#include "certs/tls.h"
#include "core/timeutil.h"

using namespace zv;

namespace {

constexpr int64_t kNow = 1798761600;  // 2027-01-01T00:00:00Z
Time fixedClock() {
  return Time::fromUnix(kNow);
}

struct ClockGuard {
  ClockGuard() { setClockForTests(fixedClock); }
  ~ClockGuard() { setClockForTests(nullptr); }
};

X509Ptr parse(const std::string& pem) {
  auto x = parseCertPEM(pem);
  EXPECT_TRUE(x.has_value()) << (x ? "" : x.error().text);
  return x ? std::move(*x) : nullptr;
}

int64_t asnSeconds(const ASN1_TIME* t) {
  struct tm tm {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return int64_t(timegm(&tm));
}

}  // namespace

TEST(SelfSigned, HasThePanelsCertificateProfile) {
  ClockGuard clock;
  auto pem = selfSigned({"a.example", "*.b.example", "192.0.2.7", "2001:db8::1"}, 30);
  ASSERT_TRUE(pem.has_value()) << pem.error().text;
  EXPECT_TRUE(pem->first.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem->second.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto x = parse(pem->first);
  ASSERT_TRUE(x);

  // The key is P-256 and the certificate signs itself with ECDSA/SHA-256.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

  EXPECT_EQ(certSubjectCN(x.get()), "a.example");
  char org[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "ZENIVOLTA self-signed");

  EXPECT_EQ(asnSeconds(X509_get0_notBefore(x.get())), kNow - 3600);
  EXPECT_EQ(asnSeconds(X509_get0_notAfter(x.get())), kNow + 30 * 86400);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 120);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  uint32_t ku = X509_get_key_usage(x.get());
  EXPECT_EQ(ku, uint32_t(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), uint32_t(XKU_SSL_SERVER));
  int crit = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);

  // DNS names in order, then the addresses; the IPv4 one in its 4-byte form.
  EXPECT_EQ(certNames(x.get()),
            (std::vector<std::string>{"a.example", "*.b.example", "192.0.2.7", "2001:db8::1"}));
  EXPECT_EQ(X509_check_ip_asc(x.get(), "192.0.2.7", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "2001:db8::1", 0), 1);
  EXPECT_EQ(X509_check_host(x.get(), "c.b.example", 0, 0, nullptr), 1);
}

TEST(SelfSigned, SerialsDiffer) {
  auto a = selfSigned({"x.example"}, 1), b = selfSigned({"x.example"}, 1);
  ASSERT_TRUE(a && b);
  auto xa = parse(a->first), xb = parse(b->first);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())),
            0);
}

TEST(LoadCertKey, AcceptsItsOwnKeyAndRefusesAnother) {
  auto a = selfSigned({"x.example"}, 10), b = selfSigned({"x.example"}, 10);
  ASSERT_TRUE(a && b);
  auto ok = loadCertKeyPEM(a->first, a->second);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(certSubjectCN((*ok)->leaf), "x.example");
  EXPECT_EQ(sk_X509_num((*ok)->chain), 0);

  auto mismatch = loadCertKeyPEM(a->first, b->second);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_NE(mismatch.error().text.find("не соответствует"), std::string::npos);
  EXPECT_FALSE(loadCertKeyPEM("not a certificate", a->second).has_value());
  EXPECT_FALSE(loadCertKeyPEM(a->first, "").has_value());
}

TEST(LoadCertKey, KeepsTheChainAfterTheLeaf) {
  auto leaf = selfSigned({"leaf.example"}, 10), mid = selfSigned({"mid.example"}, 10);
  ASSERT_TRUE(leaf && mid);
  auto ck = loadCertKeyPEM(leaf->first + mid->first, leaf->second);
  ASSERT_TRUE(ck.has_value()) << ck.error().text;
  ASSERT_EQ(sk_X509_num((*ck)->chain), 1);
  EXPECT_EQ(certSubjectCN(sk_X509_value((*ck)->chain, 0)), "mid.example");
}
