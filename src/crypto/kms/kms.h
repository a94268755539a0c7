// Key managers: one interface in front of the places that hold keys, chosen
// by a type word (or a key URI's scheme) through a process-wide registry of
// constructors.
//
// The registry is filled at program start (see crypto/builtins) and is safe
// for concurrent registration and lookup. Requests and responses are plain
// values; passwords travel in SecretBytes, wiped when released.
#ifndef TREL_CRYPTO_KMS_KMS_H_
#define TREL_CRYPTO_KMS_KMS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "crypto/key/key.h"
#include "crypto/key/secret.h"

namespace trel::crypto::kms {

// A back-end type word. Known words (compared lower-cased): "", "softkms",
// "cloudkms", "awskms", "pkcs11", "yubikey", "sshagentkms", "azurekms",
// "capi", "tpmkms"; only "softkms" and "sshagentkms" have a back-end here.
using Type = std::string;

inline constexpr std::string_view kDefaultType = "";
inline constexpr std::string_view kSoftKMS = "softkms";
inline constexpr std::string_view kSSHAgentKMS = "sshagentkms";

// Valid when the lower-cased word is known or has a registered constructor.
// Error: "unsupported kms type <type as given>".
base::Status ValidateType(std::string_view type);

// The lower-cased scheme of a key URI when it passes ValidateType; the URI's
// parse errors are returned unchanged.
base::Result<Type> TypeOf(std::string_view uri);

// A key manager's configuration, also its JSON form.
struct Options {
  Type type;                      // "type", always written
  std::string credentials_file;   // "credentialsFile"
  std::string uri;                // "uri"
  std::string pin;                // "pin"
  std::string management_key;     // "managementKey"
  std::string region;             // "region"
  std::string profile;            // "profile"
  std::string storage_directory;  // "storageDirectory"

  // ValidateType of `type`.
  base::Status Validate() const;
  // `type` unchanged when set; else TypeOf(uri) when a URI is set; else
  // "softkms".
  base::Result<Type> GetType() const;

  // All keys but "type" are left out when empty.
  std::string ToJson() const;
  static base::Result<Options> FromJson(const base::Json& value);
};

// Validates missing options as valid.
base::Status Validate(const Options* options);

enum class SignatureAlgorithm : int {
  kUnspecified = 0,
  kSHA256WithRSA = 1,
  kSHA384WithRSA = 2,
  kSHA512WithRSA = 3,
  kSHA256WithRSAPSS = 4,
  kSHA384WithRSAPSS = 5,
  kSHA512WithRSAPSS = 6,
  kECDSAWithSHA256 = 7,
  kECDSAWithSHA384 = 8,
  kECDSAWithSHA512 = 9,
  kPureEd25519 = 10,
};
// "unspecified", "SHA256-RSA", ..., "Ed25519"; "unknown(%d)" otherwise.
std::string SignatureAlgorithmName(SignatureAlgorithm alg);

enum class ProtectionLevel : int { kUnspecified = 0, kSoftware = 1, kHSM = 2 };
// "unspecified", "software", "hsm"; "unknown(%d)" otherwise.
std::string ProtectionLevelName(ProtectionLevel level);

// Asked for a password with a prompt text.
using PasswordPrompter = std::function<base::Result<SecretBytes>(std::string_view prompt)>;

struct GetPublicKeyRequest {
  std::string name;  // key name or URI
};

struct CreateSignerRequest {
  SignerPtr signer;             // a ready signer (optional)
  std::string signing_key;      // file name or URI
  std::string signing_key_pem;  // PEM bytes
  std::string token_label;
  std::string public_key;
  std::string public_key_pem;
  std::optional<SecretBytes> password;  // present, even empty, wins over the prompter
  PasswordPrompter password_prompter;
};

struct CreateDecrypterRequest {
  DecrypterPtr decrypter;
  std::string decryption_key;
  std::string decryption_key_pem;
  std::optional<SecretBytes> password;
  PasswordPrompter password_prompter;
};

struct CreateKeyRequest {
  std::string name;
  SignatureAlgorithm signature_algorithm = SignatureAlgorithm::kUnspecified;
  int bits = 0;
  ProtectionLevel protection_level = ProtectionLevel::kUnspecified;
  bool extractable = false;
  int pin_policy = 0;
  int touch_policy = 0;
  std::chrono::nanoseconds destroy_retention_period{0};
};

struct CreateKeyResponse {
  std::string name;
  PublicKeyPtr public_key;
  PrivateKeyPtr private_key;
  CreateSignerRequest create_signer_request;  // ready for CreateSigner
};

// The interface every back-end implements. Implementations must be safe to
// use from several threads.
class KeyManager {
 public:
  virtual ~KeyManager() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<CreateKeyResponse> CreateKey(const CreateKeyRequest& req) = 0;
  virtual base::Result<SignerPtr> CreateSigner(const CreateSignerRequest& req) = 0;
  // Returns a public key object (an ordinary public key, or a certificate's
  // key).
  virtual base::Result<PublicKeyPtr> GetPublicKey(const GetPublicKeyRequest& req) = 0;
};

// Back-ends that can also hand out decrypters.
class Decrypting {
 public:
  virtual ~Decrypting() = default;
  virtual base::Result<DecrypterPtr> CreateDecrypter(const CreateDecrypterRequest& req) = 0;
};

// Cancellation is not modelled: constructors run to completion.
struct Context {};

using KeyManagerNewFunc =
    std::function<base::Result<std::unique_ptr<KeyManager>>(const Context&, const Options&)>;

// Stores `fn` under the lower-cased type, replacing an earlier one.
void Register(std::string_view type, KeyManagerNewFunc fn);
// The constructor registered under the lower-cased type, if any.
std::optional<KeyManagerNewFunc> LoadKeyManagerNewFunc(std::string_view type);

// Validates the options' type, resolves it with GetType and calls the
// registered constructor. Errors: those of Validate and GetType unchanged,
// "unsupported kms type '<type>'" when nothing is registered, the
// constructor's own.
base::Result<std::unique_ptr<KeyManager>> New(const Context& ctx, const Options& options);

}  // namespace trel::crypto::kms

#endif  // TREL_CRYPTO_KMS_KMS_H_
