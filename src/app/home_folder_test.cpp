// Windows: the folder dialog starts in the home folder's Pictures, also for a
// user whose name is not ASCII. ctest runs this program under Wine as the
// user "Zoë" (Wine names the user after $USER).
#include <gtest/gtest.h>

#include "app/app.h"
#include "platform/folders.h"
#include "platform/win32/test_folder.h"

namespace qk::app {
namespace {

class HomeFolder : public platform::TestFolder {};

TEST_F(HomeFolder, TheDialogStartsInPicturesOfAHomeWhoseNameIsNotAscii) {
  auto home = platform::HomeDir();
  ASSERT_TRUE(home) << home.error().Text();
  ASSERT_TRUE(home->ends_with("\\Zo\xc3\xab")) << *home << ": run this test as the user \"Zo\xc3\xab\"";

  std::vector<std::string> shown;
  App app({.chooseFolder = [&](const Context&, const std::string& start) -> Result<std::string> {
            shown.push_back(start);
            return std::string();
          }},
          {.settingsDir = At("settings")});
  app.startup(Background());
  ASSERT_FALSE(app.StartupError()) << app.StartupError()->Text();
  EXPECT_EQ(app.Methods().at("ChooseFolder")(Json{"dev", ""}).value(), Json(""));
  EXPECT_EQ(shown, std::vector<std::string>{*home + "\\Pictures"});
}

}  // namespace
}  // namespace qk::app
