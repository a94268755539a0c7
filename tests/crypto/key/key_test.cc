// The key model's owners of OpenSSL objects: copies share by reference
// count (run under AddressSanitizer by `make test-sanitize`, where a second
// free or a use after free stops the test), on a key and certificate made by
// the openssl command.
#include "crypto/key/key.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "crypto/pem/pem.h"
#include "support/test_keys.h"
#include "support/tools.h"

namespace trel::crypto {
namespace {

// The DER body of the one PEM block of a key file of the run.
std::string Der(const std::string& name) {
  auto block = crypto::pem::DecodePem(testing::ReadAll(testing::TestKeyPath(name)), nullptr);
  EXPECT_TRUE(block.has_value()) << name;
  return block ? block->bytes : "";
}

TEST(OwnershipTest, CopiesOutliveTheirOriginals) {
  ASSERT_TRUE(testing::TestKeysMade()) << testing::kNoTestKeys;
  auto priv = EvpPrivateKey::FromPkcs8(Der("ec.pem"));
  ASSERT_TRUE(priv.ok()) << priv.error().Text();
  auto pub = EvpPublicKey::FromDer(Der("ec.pub.pem"));
  ASSERT_TRUE(pub.ok()) << pub.error().Text();
  auto cert = Certificate::FromDer(Der("cert.pem"));
  ASSERT_TRUE(cert.ok()) << cert.error().Text();

  // Each copy holds a reference of its own: destroying the original frees
  // nothing the copy uses, and destroying the copy frees only its own.
  std::optional<EvpPrivateKey> priv_copy(**priv);
  std::optional<EvpPublicKey> pub_copy(**pub);
  std::optional<Certificate> cert_copy(**cert);
  priv->reset();
  pub->reset();
  cert->reset();

  EXPECT_EQ(pub_copy->Curve(), "P-256");
  EXPECT_TRUE(priv_copy->Public()->Equal(*pub_copy));
  const std::string digest = HashData(Hash::kSHA256, "message");
  auto signature = priv_copy->Sign(digest, {.hash = Hash::kSHA256});
  ASSERT_TRUE(signature.ok()) << signature.error().Text();
  EXPECT_FALSE(signature->empty());
  auto cert_key = cert_copy->PublicKey();
  ASSERT_TRUE(cert_key.ok()) << cert_key.error().Text();
  EXPECT_TRUE((*cert_key)->Equal(*pub_copy));

  cert_copy.reset();
  pub_copy.reset();
  EXPECT_TRUE(priv_copy->Sign(digest, {.hash = Hash::kSHA256}).ok());
}

// OpenSSL keeps no reference count on a request: it can only move.
static_assert(!std::is_copy_constructible_v<CertificateRequest>);
static_assert(std::is_move_constructible_v<CertificateRequest>);

}  // namespace
}  // namespace trel::crypto
