#include "platform/secret.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace qk::platform {
namespace {

namespace fs = std::filesystem;

// In a sandbox: no session bus is named there, so no test puts a token in
// the keyring of whoever runs it.
class SecretTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.string(); }
  test::Sandbox sandbox_{"secret"};
  fs::path dir_{sandbox_.Root()};
};

const std::string kToken = "tok-3f9a1c0e-very-secret";

TEST_F(SecretTest, ProtectedFormIsMarkedAndOpensOnlyForItsLabel) {
  auto sealed = ProtectSecret(dir(), kToken, "phone-1");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(IsProtectedSecret(*sealed));
  EXPECT_FALSE(IsProtectedSecret(kToken));
  EXPECT_FALSE(IsProtectedSecret(""));
  EXPECT_EQ(sealed->find(kToken), std::string::npos);

  auto plain = UnprotectSecret(dir(), *sealed, "phone-1");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, kToken);

  // Bound to its owner: the same form under another device does not open.
  auto other = UnprotectSecret(dir(), *sealed, "phone-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text().find(kToken), std::string::npos);

  // Each protection uses a new nonce.
  EXPECT_NE(ProtectSecret(dir(), kToken, "phone-1").value(), *sealed);
}

TEST_F(SecretTest, KeyFileIsOwnerOnlyAndKept) {
  if (KeyringAvailable()) GTEST_SKIP() << "a keyring answers here; the key file is not used";
  ASSERT_TRUE(ProtectSecret(dir(), kToken, "p"));
  fs::path key = dir_ / std::string(kSecretKeyFile);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::ifstream in(key, std::ios::binary);
  std::stringstream before;
  before << in.rdbuf();
  ASSERT_TRUE(ProtectSecret(dir(), kToken, "p"));
  std::ifstream again(key, std::ios::binary);
  std::stringstream after;
  after << again.rdbuf();
  EXPECT_EQ(before.str(), after.str());
}

TEST_F(SecretTest, DamageAndMissingKeyFail) {
  if (KeyringAvailable()) GTEST_SKIP() << "a keyring answers here; the key file is not used";
  std::string sealed = ProtectSecret(dir(), kToken, "p").value();
  std::string flipped = sealed;
  // A character in the middle: every one of its bits is data (near the end,
  // padding can leave low bits unused, and flipping those changes nothing).
  size_t mid = flipped.size() / 2;
  flipped[mid] = flipped[mid] == 'A' ? 'Q' : 'A';
  EXPECT_FALSE(UnprotectSecret(dir(), flipped, "p"));
  EXPECT_FALSE(UnprotectSecret(dir(), "qk-aesgcm1:!!", "p"));
  EXPECT_FALSE(UnprotectSecret(dir(), kToken, "p"));

  EXPECT_TRUE(Is(UnprotectSecret(dir(), flipped, "p").error(), ErrSecretKeyLost));

  fs::remove(dir_ / std::string(kSecretKeyFile));
  auto r = UnprotectSecret(dir(), sealed, "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSecretKeyLost)) << r.error().Text();
  EXPECT_FALSE(fs::exists(dir_ / std::string(kSecretKeyFile)));  // opening never makes a key
}

TEST_F(SecretTest, ADamagedKeyIsReplacedRatherThanBlockingForever) {
  if (KeyringAvailable()) GTEST_SKIP() << "a keyring answers here; the key file is not used";
  std::string sealed = ProtectSecret(dir(), kToken, "p").value();
  std::ofstream(dir_ / std::string(kSecretKeyFile)) << "short";
  auto old = UnprotectSecret(dir(), sealed, "p");
  ASSERT_FALSE(old);
  EXPECT_TRUE(Is(old.error(), ErrSecretKeyLost)) << old.error().Text();
  auto again = ProtectSecret(dir(), kToken, "p");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(fs::file_size(dir_ / std::string(kSecretKeyFile)), 32u);
  EXPECT_EQ(UnprotectSecret(dir(), *again, "p").value(), kToken);
  EXPECT_TRUE(Is(UnprotectSecret(dir(), sealed, "p").error(), ErrSecretKeyLost));  // still lost
}

TEST_F(SecretTest, TheKeyFolderIsMadeOwnerOnly) {
  if (KeyringAvailable()) GTEST_SKIP() << "a keyring answers here; the key file is not used";
  fs::path keys = dir_ / "data" / "Quaylark";
  ASSERT_TRUE(ProtectSecret(keys.string(), kToken, "p"));
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(keys / std::string(kSecretKeyFile)));
}

TEST_F(SecretTest, NoKeyringWithoutASessionBus) {
  // The sandbox names no session bus and has none in its runtime folder, as on
  // a machine without a desktop session: the probe answers no without starting
  // a bus or waiting for one. Asked for a bus, the bus library would start one
  // with dbus-launch (there being a display): a stand-in notes any such start.
  // (The answer is cached, so this also covers later calls.)
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  ASSERT_FALSE(fs::exists(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "bus"));
  fs::path bin = sandbox_.Dir("bin"), started = dir_ / "bus-started";
  std::ofstream(bin / "dbus-launch") << "#!/bin/sh\necho \"$@\" >'" << started.string() << "'\nexit 1\n";
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  std::string searched = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  test::ScopedEnv display("DISPLAY", ":97"), launcher("PATH", searched.c_str());
  EXPECT_FALSE(KeyringAvailable());
  ForgetSecret("qk-aesgcm1:AAAA");  // nothing outside the text: no effect, no wait
  EXPECT_FALSE(fs::exists(started)) << "the probe had a session bus started";
}

}  // namespace
}  // namespace qk::platform
