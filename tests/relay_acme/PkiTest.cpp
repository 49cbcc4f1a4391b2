#include "CertCache.h"
#include "Pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace rv::acme {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> dnsNamesOf(const GENERAL_NAMES* names) {
  std::vector<std::string> out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) {
      out.push_back("<not dns>");
      continue;
    }
    const ASN1_STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  return out;
}

TEST(Csr, NamesTheHostInSubjectAndSanAndIsSignedByTheKey) {
  KeyPtr key = generateP256Key();
  std::string der = csrDer(key.get(), "relay.example.org");
  ASSERT_FALSE(der.empty());
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  EXPECT_EQ(dnsNamesOf(names), std::vector<std::string>{"relay.example.org"});
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "relay.example.org");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(AlpnChallengeCert, CarriesCriticalAcmeIdentifierWithDigestOfKeyAuthorization) {
  auto served = makeAlpnChallengeCert("relay.example.org", "token.thumb");
  ASSERT_TRUE(served);
  X509* cert = served->chain.front().get();
  EXPECT_EQ(X509_check_private_key(cert, served->key.get()), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  EXPECT_EQ(dnsNamesOf(names), std::vector<std::string>{"relay.example.org"});
  GENERAL_NAMES_free(names);

  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int at = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  unsigned char want[34] = {0x04, 0x20};
  const std::string ka = "token.thumb";
  SHA256(reinterpret_cast<const unsigned char*>(ka.data()), ka.size(), want + 2);
  ASSERT_EQ(ASN1_STRING_length(value), 34);
  EXPECT_EQ(0, memcmp(ASN1_STRING_get0_data(value), want, 34));
  EXPECT_LT(served->leaf.notBefore, std::chrono::system_clock::now());
}

// A certificate for `name` signed by its own key, as a stand-in for an issued one.
std::string selfSigned(EVP_PKEY* key, const std::string& name) {
  auto alpn = makeAlpnChallengeCert(name, "x");
  X509* c = alpn->chain.front().get();
  X509_set_pubkey(c, key);
  X509_sign(c, key, EVP_sha256());
  return certificatePem(c);
}

TEST(Served, AcceptsOnlyMatchingHostAndKey) {
  KeyPtr key = generateP256Key(), other = generateP256Key();
  std::string keyPem = privateKeyPem(key.get());
  std::string chain = selfSigned(key.get(), "relay.example.org");
  struct Case {
    const char* name;
    std::string keyPem, chainPem, host;
    bool ok;
  } cases[] = {
      {"matching", keyPem, chain, "relay.example.org", true},
      {"chain of two", keyPem, chain + selfSigned(other.get(), "ca.test"), "relay.example.org", true},
      {"other host", keyPem, chain, "other.example.org", false},
      {"parent domain", keyPem, chain, "example.org", false},
      {"other key", privateKeyPem(other.get()), chain, "relay.example.org", false},
      {"no certificate", keyPem, "", "relay.example.org", false},
      {"damaged certificate", keyPem, chain.substr(0, 100) + chain.substr(140), "relay.example.org", false},
      {"damaged second certificate", keyPem, chain + chain.substr(0, 200), "relay.example.org", false},
      {"no key", "", chain, "relay.example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(makeServed(c.keyPem, c.chainPem, c.host).has_value(), c.ok) << c.name;
}

TEST(Renewal, DueOnceTwoThirdsOfTheLifetimeHavePassed) {
  SysTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  struct Case {
    std::chrono::seconds lifetime, renewAfter;
  } cases[] = {{90 * 24h, 60 * 24h}, {30s, 20s}, {3s, 2s}};
  for (const auto& c : cases) EXPECT_EQ(renewalTime({t0, t0 + c.lifetime}), t0 + c.renewAfter);
}

TEST(HostName, NormalizesDnsNamesAndRefusesTheRest) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Relay.Example.ORG", "relay.example.org"},
      {"a-b.c9", "a-b.c9"},
      {"localhost", "localhost"},
      {"", ""},
      {"-a.b", ""},
      {"a-.b", ""},
      {"a..b", ""},
      {".a", ""},
      {"a.", ""},
      {"../etc/passwd", ""},
      {"a/b", ""},
      {"a_b", ""},
      {"*.example.org", ""},
      {"a b", ""},
      {std::string("a\0b", 3), ""},
      {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b"},
      {std::string(64, 'a') + ".b", ""},
      {std::string(254, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHostName(c.in), c.out) << c.in;
}

class CacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rv-acme-cache-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static unsigned mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string root_;
};

TEST_F(CacheDir, LayoutAndPrivateModes) {
  CertCache cache(root_ + "/certs/");
  std::string error;
  ASSERT_TRUE(cache.ensureDir(error)) << error;
  ASSERT_TRUE(cache.ensureDir(error)) << "an existing directory is fine";
  EXPECT_EQ(mode(root_ + "/certs"), 0700u);
  EXPECT_EQ(cache.accountKeyPath(), root_ + "/certs/account.key");
  EXPECT_EQ(cache.certificatePath("relay.example.org"), root_ + "/certs/relay.example.org.pem");

  ::umask(0);  // even a permissive umask leaves keys private
  ASSERT_TRUE(CertCache::writePrivate(cache.accountKeyPath(), "first", error)) << error;
  ASSERT_TRUE(CertCache::writePrivate(cache.accountKeyPath(), "second", error)) << error;
  ::umask(022);
  EXPECT_EQ(mode(cache.accountKeyPath()), 0600u);
  EXPECT_EQ(CertCache::read(cache.accountKeyPath()), "second");
  EXPECT_FALSE(std::filesystem::exists(cache.accountKeyPath() + ".tmp"));
  EXPECT_FALSE(CertCache::read(root_ + "/certs/missing.pem"));
}

TEST_F(CacheDir, FailuresAreReportedNotThrown) {
  std::string error;
  ASSERT_TRUE(CertCache::writePrivate(root_ + "/file", "x", error));
  EXPECT_FALSE(CertCache(root_ + "/file").ensureDir(error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(CertCache::writePrivate(root_ + "/no/such/dir/key", "x", error));
  EXPECT_FALSE(error.empty());
}

TEST(CertificateFile, KeyThenChainRoundTrips) {
  KeyPtr key = generateP256Key();
  std::string keyPem = privateKeyPem(key.get());
  std::string chain = selfSigned(key.get(), "relay.example.org");
  auto parts = splitCertificateFile(joinCertificateFile(keyPem, chain));
  EXPECT_EQ(parts.keyPem, keyPem);
  EXPECT_EQ(parts.chainPem, chain);
  EXPECT_TRUE(makeServed(parts.keyPem, parts.chainPem, "relay.example.org"));
  EXPECT_EQ(splitCertificateFile(keyPem).chainPem, "");
}

}  // namespace
}  // namespace rv::acme
