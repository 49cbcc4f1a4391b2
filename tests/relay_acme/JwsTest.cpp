#include "Jws.h"
#include "Pki.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

namespace rv::acme {
namespace {

// A fixed P-256 key; its JWK and thumbprint were computed independently (Python's
// cryptography package) so the test does not restate the code.
constexpr const char* kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHFFClmQR+To67ayX
0N5W/qC/qJ5koWKmXJYz9NzWCQmhRANCAAQNS+6Vwdz7mebB1jSnSvo0mt2n2aQi
B6AeeLCyx9cGJ0jUcxOWGNc8yFLzHL0DmG2yaDWT8UL7BkruG2NAh6WZ
-----END PRIVATE KEY-----
)";
constexpr const char* kJwk =
    R"({"crv":"P-256","kty":"EC","x":"DUvulcHc-5nmwdY0p0r6NJrdp9mkIgegHniwssfXBic","y":"SNRzE5YY1zzIUvMcvQOYbbJoNZPxQvsGSu4bY0CHpZk"})";
constexpr const char* kThumbprint = "3tkb-T9AMd3ejhJ2uB9kkA2VbhQx8I7p9NwIdT_dY-M";

std::string decode64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(out.size() - pad);
  return out;
}

// Verifies a raw r||s ES256 signature by turning it back into DER.
bool verifyRaw(EVP_PKEY* key, const std::string& data, const std::string& raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  auto u = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig, BN_bin2bn(u, 32, nullptr), BN_bin2bn(u + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
               {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff", 2), "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out) << c.in;
}

TEST(Jwk, FixedKeyGivesIndependentlyComputedJwkAndThumbprint) {
  KeyPtr key = readPrivateKeyPem(kKeyPem);
  ASSERT_TRUE(key);
  EXPECT_EQ(jwk(key.get()), kJwk);
  EXPECT_EQ(thumbprint(key.get()), kThumbprint);
  EXPECT_EQ(keyAuthorization("tok-1_x", key.get()), std::string("tok-1_x.") + kThumbprint);
}

TEST(Jwk, RefusesKeysOtherThanP256) {
  KeyPtr rsa(EVP_RSA_gen(2048));
  KeyPtr p384(EVP_EC_gen("P-384"));
  for (EVP_PKEY* k : {rsa.get(), p384.get()}) {
    ASSERT_TRUE(k);
    EXPECT_EQ(jwk(k), "");
    EXPECT_EQ(es256(k, "data"), "");
    EXPECT_FALSE(signRequest(k, "", "n", "https://a/", "{}"));
  }
}

TEST(Es256, RawSignatureVerifiesForManyInputs) {
  // Many signatures so r or s with leading zero bytes (padding) come up.
  KeyPtr key = generateP256Key();
  for (int i = 0; i < 300; ++i) {
    std::string data = "message " + std::to_string(i);
    std::string sig = es256(key.get(), data);
    ASSERT_TRUE(verifyRaw(key.get(), data, sig)) << i;
  }
}

TEST(SignRequest, FlattenedJwsNamesKeyByJwkOrKid) {
  KeyPtr key = readPrivateKeyPem(kKeyPem);
  struct Case {
    std::string kid, payload;
  } cases[] = {{"", R"({"termsOfServiceAgreed":true})"},
               {"https://ca.test/acct/7", R"({"identifiers":[]})"},
               {"https://ca.test/acct/7", ""}};
  for (const auto& c : cases) {
    auto jws = signRequest(key.get(), c.kid, "nonce-1", "https://ca.test/new", c.payload);
    ASSERT_TRUE(jws);
    auto j = nlohmann::json::parse(*jws);
    ASSERT_EQ(j.size(), 3u);
    std::string protectedB64 = j["protected"], payloadB64 = j["payload"];
    auto header = nlohmann::json::parse(decode64url(protectedB64));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/new");
    if (c.kid.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      EXPECT_EQ(header["jwk"].dump(), kJwk);
    } else {
      EXPECT_EQ(header["kid"], c.kid);
      EXPECT_FALSE(header.contains("jwk"));
    }
    EXPECT_EQ(decode64url(payloadB64), c.payload);
    EXPECT_EQ(payloadB64.empty(), c.payload.empty()) << "POST-as-GET has an empty payload";
    EXPECT_TRUE(verifyRaw(key.get(), protectedB64 + "." + payloadB64,
                          decode64url(j["signature"].get<std::string>())));
  }
}

TEST(SignRequest, ServerTextsWithInvalidUtf8DoNotThrow) {
  KeyPtr key = generateP256Key();
  EXPECT_TRUE(signRequest(key.get(), "k\xff", "n\xc3", "https://a/\xfe", ""));
}

}  // namespace
}  // namespace rv::acme
