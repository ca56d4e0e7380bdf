#include "shell/gtk/ui_scheme.h"

#include <gtest/gtest.h>

namespace qk::gtk {
namespace {

TEST(UiScheme, SplitsTheAddressIntoPathAndQuery) {
  struct Case {
    std::string uri;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"quaylark://app/", std::pair{"/", ""}},
      {"quaylark://app", std::pair{"/", ""}},
      {"quaylark://app/assets/index-1a2b.js", std::pair{"/assets/index-1a2b.js", ""}},
      // The path stays percent-encoded: the endpoint decodes it, so an
      // encoded slash is still told apart from a real one.
      {"quaylark://app/thumb/dev%2F1/a?px=256", std::pair{"/thumb/dev%2F1/a", "px=256"}},
      {"quaylark://app/thumb/d/a?px=256#top", std::pair{"/thumb/d/a", "px=256"}},
      {"quaylark://app?x=1", std::pair{"/", "x=1"}},
      {"quaylark://apps/index.html", std::nullopt},
      {"quaylark://evil.example/thumb/d/a", std::nullopt},
      {"https://app/index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SplitUiUri(c.uri);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.uri;
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->first) << c.uri;
    EXPECT_EQ(got->query, c.want->second) << c.uri;
  }
}

}  // namespace
}  // namespace qk::gtk
