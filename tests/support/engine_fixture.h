// Test fixture: a paired phone simulator, a store and an engine writing into a
// fresh folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phone/pair.h"
#include "store/store.h"
#include "support/sim_test.h"
#include "transfer/engine.h"
#include "transfer/names.h"

namespace qk::transfer::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 3 << 20 is 3,145,728 bytes, so kBigId is "BIG1-3145728".
inline constexpr int64_t kBig = 3 << 20;
inline const std::string kBigId = "BIG1-" + std::to_string(kBig);

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The members below are filled by start(), so a test may use them only after start has succeeded.
class EngineTest : public test::SimTest {
 protected:
  // Starts and pairs the simulator and makes the engine; a failure is fatal,
  // so callers wrap it in ASSERT_NO_FATAL_FAILURE (nothing below runs without
  // a phone).
  void start(std::vector<std::string> args, phone::Options opts = {}) {
    ASSERT_NO_FATAL_FAILURE(startSim(std::move(args)));
    // Pairs with the simulator's fixed code; the fingerprint and token it returns are what the
    // client is made with.
    auto paired = phone::Pair(Background(), sim_->Addr(), test::kSimCode, "laptop-test", "test laptop", "");
    ASSERT_TRUE(paired) << paired.error().Text();
    client_ =
        std::make_shared<const phone::Client>(phone::New(sim_->Addr(), paired->fingerprint, paired->token, {}, opts));
    dest_ = sandbox_.Dir("dest");  // the engine makes only what lies below it
    auto st = sandbox_.OpenStore();
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
    // engineOpts_ is read here, so a test must set it before calling start.
    engine_ = std::make_unique<Engine>(client_, *store_, sim_->deviceId, dest_.string(), engineOpts_);
    engine_->onProgress = [this](const Progress& p) { reports_.push_back(p); };
    // Fills assets_ from the phone's listing.
    ASSERT_NO_FATAL_FAILURE(relist());
  }

  void TearDown() override {
    // The engine, made over *store_, is dropped before the store is closed; the Close result is
    // ignored.
    engine_.reset();
    if (store_) (void)store_->Close();
  }

  void relist() {
    // Cleared first, so an asset the phone no longer lists disappears; pages are 500 assets long,
    // and each asset is keyed by its id.
    assets_.clear();
    std::string after;
    for (;;) {
      auto page = client_->Assets(Background(), after, 500);
      ASSERT_TRUE(page) << page.error().Text();
      for (auto& a : page->assets) assets_[a.id] = a;
      if (!page->next) break;
      after = *page->next;
    }
  }

  // std::map::at throws for an id that was not listed.
  const protocol::Asset& asset(const std::string& id) { return assets_.at(id); }
  // Gives the first asset in id order that has exactly that many resources, a first resource of
  // nonzero size, and is not the big one; the process aborts when there is none.
  const protocol::Asset& firstOfKind(size_t resources) {
    for (const auto& [id, a] : assets_) {
      if (a.resources.size() == resources && a.resources[0].size && id != kBigId) return a;
    }
    std::abort();
  }

  // Only the resource downloads from the simulator's request log, leaving out the /sha256 checks.
  // If the log cannot be read, this adds a non-fatal failure and gives an empty array.
  nlohmann::json downloadRequests() {
    nlohmann::json out = nlohmann::json::array();
    auto seen = sim_->Seen();
    if (!seen) {
      ADD_FAILURE() << seen.error().Text();
      return out;
    }
    for (auto& r : (*seen)["requests"]) {
      std::string path = r["path"];
      if (path.find("/res/") != std::string::npos && !path.ends_with("/sha256")) out.push_back(r);
    }
    return out;
  }

  fs::path partialFile(const protocol::Asset& a, const protocol::Resource& r) {
    // Where the engine keeps a resource's unfinished download, below dest_.
    return dest_ / ".quaylark-partial" / PartialDirName(sim_->deviceId) / PartName(a.id, r.rid);
  }

  std::shared_ptr<const phone::Client> client_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Engine> engine_;
  EngineOptions engineOpts_;  // set before start
  fs::path root_{sandbox_.Root()}, dest_;
  std::map<std::string, protocol::Asset> assets_;
  // Every progress report the engine made, in the order it made them.
  std::vector<Progress> reports_;
};

}  // namespace qk::transfer::testing
