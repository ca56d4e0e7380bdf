#include "platform/secret.h"

#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "platform/durable.h"
#include "platform/win32/test_folder.h"

namespace qk::platform {
namespace {

class ProtectedToken : public TestFolder {};

const std::string kToken = "tok-3f9a1c0e-very-secret";

TEST_F(ProtectedToken, OpensAgainAndIsNotInClearTextInTheFile) {
  auto sealed = ProtectSecret("", kToken, "phone-1");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(IsProtectedSecret(*sealed));
  EXPECT_TRUE(sealed->starts_with("qk-dpapi1:")) << *sealed;

  // As the store keeps it: inside a file that is written and read back.
  const std::string path = At("devices.json");
  ASSERT_TRUE(WriteFileAtomic(path, "{\"token\": \"" + *sealed + "\"}"));
  std::ifstream in(FsPath(path), std::ios::binary);
  std::stringstream raw;
  raw << in.rdbuf();
  EXPECT_EQ(raw.str().find(kToken), std::string::npos);
  EXPECT_EQ(raw.str().find(Base64(kToken)), std::string::npos);
  EXPECT_NE(raw.str().find(*sealed), std::string::npos);

  auto plain = UnprotectSecret("", *sealed, "phone-1");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, kToken);
}

TEST_F(ProtectedToken, OpensOnlyForItsOwnerAndUndamaged) {
  std::string sealed = ProtectSecret("", kToken, "phone-1").value();

  auto other = UnprotectSecret("", sealed, "phone-2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrSecretKeyLost)) << other.error().Text();
  EXPECT_EQ(other.error().Text().find(kToken), std::string::npos);

  // Damage to the sealed token or its signature, at the end of the bytes.
  // (Wine checks only these; Windows checks the header before them too.)
  const std::string body = Unbase64(sealed.substr(10)).value();
  for (size_t at : {body.size() * 3 / 4, body.size() - 1}) {
    std::string flipped = body;
    flipped[at] ^= 0x01;
    auto damaged = UnprotectSecret("", "qk-dpapi1:" + Base64(flipped), "phone-1");
    ASSERT_FALSE(damaged) << at;
    EXPECT_TRUE(Is(damaged.error(), ErrSecretKeyLost)) << damaged.error().Text();
  }
  auto cut = UnprotectSecret("", "qk-dpapi1:" + Base64(body.substr(0, body.size() / 2)), "phone-1");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrSecretKeyLost)) << cut.error().Text();

  EXPECT_TRUE(Is(UnprotectSecret("", "qk-dpapi1:!!", "phone-1").error(), ErrSecretKeyLost));
}

TEST_F(ProtectedToken, FormsOfOtherSystemsAndPlainTokens) {
  // Recognised, so they are never taken for plain tokens, but they never open here.
  for (std::string form : {"qk-aesgcm1:AAAA", "qk-keyring1:0123abcd"}) {
    EXPECT_TRUE(IsProtectedSecret(form));
    auto r = UnprotectSecret("", form, "p");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSecretKeyLost)) << r.error().Text();
  }
  EXPECT_FALSE(IsProtectedSecret(kToken));
  EXPECT_FALSE(IsProtectedSecret(""));
  auto plain = UnprotectSecret("", kToken, "p");
  ASSERT_FALSE(plain);
  EXPECT_FALSE(Is(plain.error(), ErrSecretKeyLost));
  EXPECT_FALSE(KeyringAvailable());
}

}  // namespace
}  // namespace qk::platform
