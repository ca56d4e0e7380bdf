// Test driver: copies a phone's whole library with the engine, printing one
// line per progress report, so a test can kill it at chosen moments and check
// that every restart ends in a sound state.
//
//   crash_driver SETTINGS DEST ADDR FINGERPRINT TOKEN DEVICE
#include <cstdio>
#include <string>

#include "phone/client.h"
#include "store/store.h"
#include "transfer/engine.h"

int main(int argc, char** argv) {
  using namespace qk;
  if (argc != 7) {
    std::fprintf(stderr, "usage: crash_driver SETTINGS DEST ADDR FINGERPRINT TOKEN DEVICE\n");
    return 2;
  }
  auto st = store::Store::Open(argv[1]);
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    return 1;
  }
  auto client = std::make_shared<const phone::Client>(phone::New(argv[3], argv[4], argv[5]));
  transfer::Engine engine(client, **st, argv[6], argv[2]);
  engine.Progress = [](const transfer::Progress& p) {
    std::printf("%s %s %s %lld\n", p.Phase.c_str(), p.Asset.c_str(), p.RID.c_str(), static_cast<long long>(p.Done));
    std::fflush(stdout);
  };
  std::string after;
  int failed = 0;
  for (;;) {
    auto page = client->Assets(Background(), after, 500);
    if (!page) {
      std::fprintf(stderr, "listing: %s\n", page.error().Text().c_str());
      return 1;
    }
    for (const auto& asset : page->Assets) {
      for (const auto& r : engine.FetchAsset(Background(), asset)) {
        if (r.Status == transfer::kFailed) {
          ++failed;
          std::fprintf(stderr, "%s/%s: %s\n", r.Asset.c_str(), r.RID.c_str(), r.Err->Text().c_str());
        }
      }
    }
    if (!page->Next) break;
    after = *page->Next;
  }
  if (auto r = (*st)->Close(); !r) return 1;
  std::printf("done %d\n", failed);
  return failed == 0 ? 0 : 1;
}
