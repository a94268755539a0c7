/*
 * Tests the key manager that signs through an SSH agent, against a live ssh-agent process and, for
 * one race, against a scripted peer on a socket pair. The suite starts the agent and loads its
 * keys once, and each test then connects anew through SSH_AUTH_SOCK. Keys are looked up by their
 * comment, and the results are checked against what ssh-keygen wrote and, for Ed25519, against
 * OpenSSL's own verification. Names without the agent prefix are handed to the software key
 * manager, which one test covers with a key file.
 */
#include "crypto/kms/sshagentkms/sshagentkms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "crypto/sshagent/wire.h"
#include "crypto/sshutil/wire.h"
#include "support/tools.h"

namespace trel::crypto::kms::sshagentkms {
namespace {

using ::testing::HasSubstr;

// A real ssh-agent with three keys made by ssh-keygen, started and killed by
// the test suite.
class SshAgentKmsTest : public ::testing::Test {
 protected:
  // Starting an agent and making an RSA key is slow, so it is done once for all tests. With -s the
  // agent prints shell commands, among them "SSH_AGENT_PID=<number>;". The 14 skips the name and
  // the equals sign, and atoi stops at the semicolon.
  static void SetUpTestSuite() {
    dir_ = new testing::ToolDir();
    std::string out;
    ASSERT_EQ(testing::RunTool(dir_->path(), "ssh-agent -s -a agent.sock", &out), 0) << out;
    const size_t at = out.find("SSH_AGENT_PID=");
    ASSERT_NE(at, std::string::npos) << out;
    agent_pid_ = std::atoi(out.c_str() + at + 14);
    ASSERT_GT(agent_pid_, 0);
    // The empty passphrases let ssh-add load the keys without asking. One comment, "ec key", holds
    // a space on purpose, so that lookup by such a name is covered too.
    ASSERT_EQ(testing::RunTool(dir_->path(),
                               "ssh-keygen -q -t ed25519 -N '' -C ed-key -f ed && "
                               "ssh-keygen -q -t ecdsa -b 384 -N '' -C 'ec key' -f ec && "
                               "ssh-keygen -q -t rsa -b 2048 -N '' -C rsa-key -f rsa && "
                               "openssl genpkey -algorithm ED25519 -out file.pem && "
                               "SSH_AUTH_SOCK=agent.sock ssh-add ed ec rsa",
                               &out),
              0)
        << out;
  }
  static void TearDownTestSuite() {
    // The pid stays 0 when the agent did not start, and kill with 0 would signal the test's own
    // process group.
    if (agent_pid_ > 0) ::kill(agent_pid_, SIGTERM);
    delete dir_;
  }
  // The variable must be set before New, which finds the agent through it.
  void SetUp() override {
    ::setenv("SSH_AUTH_SOCK", dir_->File("agent.sock").c_str(), 1);
    auto km = SSHAgentKMS::New(Context{}, Options{});
    ASSERT_TRUE(km.ok()) << km.error().Text();
    km_ = std::move(*km);
  }
  void TearDown() override { ::unsetenv("SSH_AUTH_SOCK"); }

  // Static because the suite-level functions, which run without a fixture object, set these up for
  // every test.
  static testing::ToolDir* dir_;
  static int agent_pid_;
  std::unique_ptr<KeyManager> km_;
};
testing::ToolDir* SshAgentKmsTest::dir_ = nullptr;
int SshAgentKmsTest::agent_pid_ = 0;

TEST_F(SshAgentKmsTest, SignersByComment) {
  struct Case {
    std::string comment;
    std::string file;
    std::string format;
    KeyAlgorithm algorithm;
  };
  const Case cases[] = {
      {"ed-key", "ed", "ssh-ed25519", KeyAlgorithm::kEd25519},
      {"ec key", "ec", "ecdsa-sha2-nistp384", KeyAlgorithm::kECDSA},
      {"rsa-key", "rsa", "ssh-rsa", KeyAlgorithm::kRSA},
  };
  // Each key is reached in two ways, as a signer and as a public key, and both are compared with
  // the files ssh-keygen left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto signer = km_->CreateSigner({.signing_key = "sshagentkms:" + c.comment});
    ASSERT_TRUE(signer.ok()) << signer.error().Text();
    // LastSignature belongs to the wrapper and not to the general signer interface, hence the
    // cast.
    const auto* wrapped = dynamic_cast<const WrappedSSHSigner*>(signer->get());
    ASSERT_NE(wrapped, nullptr);
    const auto* ssh = dynamic_cast<const SSHPublicKey*>((*signer)->Public().get());
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(ssh->key().format, c.format);

    auto pub = km_->GetPublicKey({"sshagentkms:" + c.comment});
    ASSERT_TRUE(pub.ok()) << pub.error().Text();
    EXPECT_EQ((*pub)->algorithm(), c.algorithm);
    // The same key as ssh-keygen wrote.
    std::string expected;
    // The second field of a .pub file is the key blob in base64.
    ASSERT_EQ(testing::RunTool(dir_->path(), "cut -d' ' -f2 " + c.file + ".pub", &expected), 0);
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL, hence the extra byte. An Ed25519 blob of 51 bytes needs 4 * 17 = 68 characters, so 69
    // bytes are reserved. The returned length leaves out the NUL, and the resize drops it.
    std::string encoded(4 * ((ssh->key().blob.size() + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(ssh->key().blob.data()),
                        static_cast<int>(ssh->key().blob.size()))));
    // The line break is the one that cut prints.
    EXPECT_EQ(encoded + "\n", expected);

    // Nothing is remembered before the first signature. After two, only the later one is kept, and
    // its blob is exactly what Sign returned.
    EXPECT_FALSE(wrapped->LastSignature().has_value());
    auto first = (*signer)->Sign("first message", {});
    ASSERT_TRUE(first.ok()) << first.error().Text();
    auto second = (*signer)->Sign("second message", {});
    ASSERT_TRUE(second.ok());
    auto last = wrapped->LastSignature();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->blob, *second);
    EXPECT_NE(*first, *second);
    // The blob of an SSH Ed25519 signature is the raw signature that OpenSSL takes, so it can be
    // passed on without conversion.
    if (c.algorithm == KeyAlgorithm::kEd25519) {
      // The agent's signature verifies with OpenSSL under the converted key.
      EXPECT_EQ(last->format, "ssh-ed25519");
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // Ed25519 takes the whole message and hashes it internally, so OpenSSL wants a null digest
      // here and the one-shot verify call below.
      ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, (*pub)->evp()), 1);
      const std::string msg = "second message";
      EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(second->data()),
                                 second->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                                 msg.size()),
                1);
      EVP_MD_CTX_free(ctx);
    }
  }
}

TEST_F(SshAgentKmsTest, Errors) {
  // Comments must match in full: "ed-ke" does not find "ed-key". For the name in capitals only the
  // failure is checked, not its text.
  const std::pair<std::string, std::string> cases[] = {
      {"sshagentkms:nope", "SSHAgentKMS couldn't find sshagentkms:nope"},
      {"sshagentkms:ed-ke", "SSHAgentKMS couldn't find sshagentkms:ed-ke"},
      {"SSHAGENTKMS:ed-key", ""},  // not the exact prefix: read as a file name
  };
  for (const auto& [name, want] : cases) {
    auto pub = km_->GetPublicKey({name});
    ASSERT_FALSE(pub.ok()) << name;
    if (!want.empty()) {
      EXPECT_EQ(pub.error().Text(), want);
    }
  }
  auto signer = km_->CreateSigner({.signing_key = "sshagentkms:nope"});
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error().Text(), "SSHAgentKMS couldn't find sshagentkms:nope");
  auto key = km_->CreateKey({});
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Text(), "SSHAgentKMS doesn't support generating keys");
  EXPECT_TRUE(km_->Close().ok());
}

TEST_F(SshAgentKmsTest, FilesAreTheFallback) {
  auto signer = km_->CreateSigner({.signing_key = dir_->File("file.pem")});
  ASSERT_TRUE(signer.ok()) << signer.error().Text();
  EXPECT_EQ((*signer)->Public()->algorithm(), KeyAlgorithm::kEd25519);
  auto none = km_->CreateSigner({});
  ASSERT_FALSE(none.ok());
  // The message speaks of softKMS because a request without an agent name goes to the software key
  // manager.
  EXPECT_EQ(none.error().Text(),
            "failed to load softKMS: please define signingKeyPEM or signingKey");
  // A private key is not a public key here.
  auto pub = km_->GetPublicKey({dir_->File("file.pem")});
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error().Text(), "unsupported public key type ed25519 private key");
}

// An agent whose keys change between the lookup and the signer listing: the
// position found first is out of range in the second listing.
TEST(SshAgentKmsRaceTest, KeyGoneBetweenListingsIsAnError) {
  // The key manager talks over fds[0] and the thread plays the agent on fds[1].
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread fake([fd = fds[1]] {
    // The blob has the shape of an Ed25519 key, a format name and 32 bytes, which is all the
    // listing needs. The key is never used to sign.
    std::string key_blob;
    sshutil::AppendString(&key_blob, "ssh-ed25519");
    sshutil::AppendString(&key_blob, std::string(32, 'k'));
    // The first listing holds one key with the comment "gone" and the second holds none.
    for (uint32_t keys : {1u, 0u}) {
      // A request for the listing has no body: 4 bytes of length and 1 byte of message type.
      char request[5];
      if (::read(fd, request, sizeof(request)) != 5) break;
      std::string body;
      sshutil::AppendUint32(&body, keys);
      if (keys == 1) {
        sshutil::AppendString(&body, key_blob);
        sshutil::AppendString(&body, "gone");
      }
      const std::string answer = sshagent::Frame(sshagent::kIdentitiesAnswer, body);
      if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
    }
    ::close(fd);
  });
  // The client takes ownership of fds[0], while the thread closes its own end.
  SSHAgentKMS km(std::make_shared<sshagent::Client>(base::UniqueFd(fds[0])));
  auto signer = km.CreateSigner({.signing_key = "sshagentkms:gone"});
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  fake.join();
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error().Text(),
            "SSHAgentKMS key sshagentkms:gone is no longer held by the agent");
}

}  // namespace
}  // namespace trel::crypto::kms::sshagentkms
