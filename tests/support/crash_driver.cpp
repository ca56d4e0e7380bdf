// Test driver: copies a phone's whole library with the engine, two assets in
// flight at once as the transfer job runs them, printing one line per progress
// report, so a test can kill it at chosen moments and check that every restart
// ends in a sound state. Each "safe" report is also noted in the operation log
// when the power-cut test's shim records it. With "delete" it then asks the
// phone to delete every asset the history proves safe, first noting each file
// of the request in that log.
//
//   crash_driver SETTINGS DEST ADDR FINGERPRINT TOKEN DEVICE [delete]
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "phone/client.h"
#include "store/store.h"
#include "transfer/engine.h"
#include "transfer/pipeline.h"

// Defined by the power-cut test's shim when it is preloaded.
extern "C" void qk_oplog_mark(const char* text) __attribute__((weak));

int main(int argc, char** argv) {
  using namespace qk;
  const bool deleting = argc == 8 && std::string(argv[7]) == "delete";
  if (argc != 7 && !deleting) {
    std::fprintf(stderr, "usage: crash_driver SETTINGS DEST ADDR FINGERPRINT TOKEN DEVICE [delete]\n");
    return 2;
  }
  auto st = store::Store::Open(argv[1]);
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto client = std::make_shared<const phone::Client>(phone::New(argv[3], argv[4], argv[5]));
  transfer::Engine engine(client, **st, argv[6], argv[2]);
  std::mutex out;  // reports come from both fetches in flight
  engine.onProgress = [&out](const transfer::Progress& p) {
    std::lock_guard lock(out);
    std::printf("%s %s %s %lld\n", std::string(transfer::PhaseName(p.phase)).c_str(), p.asset.c_str(), p.rid.c_str(),
                static_cast<long long>(p.done));
    std::fflush(stdout);
    if (p.phase == transfer::Phase::kSafe && qk_oplog_mark) {
      qk_oplog_mark(("safe " + p.asset + " " + p.rid).c_str());
    }
  };
  std::string after;
  int failed = 0;
  std::vector<protocol::Asset> assets;
  for (;;) {
    auto page = client->Assets(Background(), after, 500);
    if (!page) {
      std::fprintf(stderr, "listing: %s\n", page.error().Text().c_str());
      return 1;
    }
    assets.insert(assets.end(), page->assets.begin(), page->assets.end());
    if (!page->next) break;
    after = *page->next;
  }
  transfer::FetchInOrder(
      engine, Background(), assets, 0, [](size_t) {},
      [&](size_t, std::vector<transfer::FetchResult> results) {
        for (const auto& r : results) {
          if (r.status == transfer::Status::kFailed) {
            ++failed;
            std::fprintf(stderr, "%s/%s: %s\n", r.asset.c_str(), r.rid.c_str(), r.err->Text().c_str());
          }
        }
        return true;
      });
  if (deleting) {
    // What the request will hold: the files that the history proves safe.
    for (const auto& asset : assets) {
      for (const auto& item : engine.verifiedItems(asset).first) {
        auto entry = (*st)->Safe(argv[6], asset.id, item.rid, asset.modified);
        if (entry && qk_oplog_mark) {
          qk_oplog_mark(("delete " + std::to_string(entry->size) + " " + entry->sha256 + " " + entry->path).c_str());
        }
      }
    }
    auto outcome = engine.DeleteSafe(Background(), assets);
    std::printf("deleted %zu\n", outcome.deleted.size());
  }
  if (auto r = (*st)->Close(); !r) return 1;
  std::printf("done %d\n", failed);
  return failed == 0 ? 0 : 1;
}
