/*
 * Exercises the store end to end against real folders. Each test opens a Store in its own root
 * through mustOpen, drives it, and then reads the files back, either raw or through the codec, to
 * check what reached the disk. Reopening the same folder checks that what was written loads again.
 * Spoiling a file, a limit or a descriptor between steps drives the failure paths. The helpers
 * build one canonical entry and one canonical device, and tests change their fields one at a time.
 */
#include "store/store.h"

#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/secret.h"
#include "platform/sys_error.h"
#include "store/codec.h"
#ifndef _WIN32
#include "support/sandbox.h"
#endif

namespace qk::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Reads the whole file in binary mode, so line feeds and carriage returns compare byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's whole content, creating the file when missing; binary mode means nothing is
// translated on the way out.
void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

#ifndef _WIN32
// Windows has no modes: a file takes its folder's access rules.
unsigned modeOf(const fs::path& p) {
  // Only the permission bits are compared: a regular file's mode 0100600 masked with 0777 gives
  // 0600.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}
#endif

// A UTC instant from a day and a time since midnight: at(2025y / 3 / 1, hours(10)) is
// 2025-03-01T10:00:00Z, which the refusal test prints as SafeAt:2025-03-01 10:00:00 +0000 UTC.
Time at(sys_days day, nanoseconds sinceMidnight = {}) {
  return Time::FromSys(time_point_cast<nanoseconds>(day) + sinceMidnight);
}

// A sha256 text of 64 copies of one character; the letter only tells entries apart and is not a
// real digest.
std::string shaOf(char c) { return std::string(64, c); }

// Name, path, size and safeAt are fixed, so two entries under the same key can differ only in the
// sha letter.
Entry makeEntry(std::string device, std::string asset, std::string rid, std::string modified, char sha = 'a') {
  return Entry{.device = std::move(device),
               .asset = std::move(asset),
               .rid = std::move(rid),
               .modified = std::move(modified),
               .name = "IMG_0001.HEIC",
               .path = "/home/ana/Pictures/2024/05/IMG_0001.HEIC",
               .size = 1234,
               .sha256 = shaOf(sha),
               .safeAt = at(2025y / 3 / 1, hours(10))};
}

// Leaves destination, autoDelete and the keep window at their defaults; the default token is 24
// characters and not empty, so a PutDevice seals it.
Device makeDevice(std::string id, Time paired, std::string token = "tok-" + std::string(20, 'z')) {
  return Device{.id = std::move(id),
                .name = "Phone",
                .os = "android",
                .model = "Pixel 8",
                .fingerprint = shaOf('f'),
                .token = std::move(token),
                .host = "192.168.1.20",
                .port = 41820,
                .pairedAt = paired};
}

// Each test gets its own root: dir_ plays the settings folder and keyDir_ the token key folder,
// both under that root, so no test sees another's files.
class StoreTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // Tokens are sealed by the system there, with no key folder or keyring to
  // keep away from: a fresh folder is enough.
  static fs::path freshFolder() {
    // The process id and the test name keep runs and tests apart; remove_all clears whatever an
    // earlier run left behind.
    fs::path root = fs::temp_directory_path() / ("qk-store-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    return root;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_{freshFolder()};
#else
  // The home, data folder and keyring that a store opened without a key
  // folder would reach are the sandbox's.
  test::Sandbox sandbox_{"store"};
  fs::path root_{sandbox_.Root()};
#endif
  // Neither folder is created here: Open must make dir_ together with its missing parents.
  fs::path dir_{root_ / "config" / "Quaylark"}, keyDir_{root_ / "data" / "Quaylark"};

  // Opens with the test's key folder and default options; a failed Open is reported and yields
  // null, so the caller's ASSERT_TRUE stops the test.
  std::unique_ptr<Store> mustOpen() {
    auto s = Store::Open(dir_.string(), {}, keyDir_.string());
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }
  fs::path p(std::string_view name) const { return dir_ / std::string(name); }

  fs::path k(std::string_view name) const { return keyDir_ / std::string(name); }
};

// A first Open makes the folders 0700, a version 4 UUID, the three files 0600 and empty logs, and
// leaves no temporary file behind.
TEST_F(StoreTest, FirstStartInAnEmptyFolder) {
  auto s = mustOpen();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Dir(), dir_.string());
#ifndef _WIN32
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(root_ / "config"), 0700u);  // missing parents too
#endif
  std::string id = s->LaptopID();
  // The fixed 4 and the [89ab] are the version and variant bits that newUuid forces into bytes 6
  // and 8.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The exact empty form: a two-space indent and no final line feed.
  EXPECT_EQ(slurp(p("devices.json")), "{\n  \"laptopId\": \"" + id + "\",\n  \"devices\": []\n}");
#ifndef _WIN32
  for (auto name : {"devices.json", "history.jsonl", "gone.jsonl"}) EXPECT_EQ(modeOf(p(name)), 0600u) << name;
#endif
  EXPECT_EQ(fs::file_size(p("history.jsonl")), 0u);
  EXPECT_EQ(fs::file_size(p("gone.jsonl")), 0u);
  EXPECT_FALSE(fs::exists(p("devices.json.tmp")));
  EXPECT_TRUE(s->Devices().empty());
  EXPECT_FALSE(s->Device("x"));
  ASSERT_TRUE(s->Close());

  // The identity is made once.
  auto again = mustOpen();
  EXPECT_EQ(again->LaptopID(), id);
  // A second non-exclusive Open of the same folder succeeds while another store still has it open.
  EXPECT_NE(Store::Open(dir_.string()).value()->LaptopID(), "");
}

// Each damaged file makes Open fail with the decoder's reason inside the store's message, and the
// file stays byte for byte with no temporary beside it.
TEST_F(StoreTest, DamagedDevicesFileIsLeftUntouched) {
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {"{", "devices.json is damaged (the text ends before the JSON does); move it aside to pair again"},
      {R"({"laptopId":"L","devices":[{"token":"s3cr3t"},)",
       "devices.json is damaged (the text ends before the JSON does); move it aside to pair again"},
      {R"({"laptopId":["L"]})",
       "devices.json is damaged (laptopId: expected text, found a list); move it aside to pair again"},
  };
  for (const auto& c : cases) {
    // Each case starts from a folder that holds only its damaged file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    spit(p("devices.json"), c.file);
    auto s = Store::Open(dir_.string());
    ASSERT_FALSE(s) << c.file;
    EXPECT_EQ(s.error().Text(), c.message);
    // Nothing is rewritten, so the user can still move the file aside with its content intact.
    EXPECT_EQ(slurp(p("devices.json")), c.file);
    EXPECT_FALSE(fs::exists(p("devices.json.tmp")));
  }
}

// An empty laptopId is replaced by a fresh UUID and saved once; that same save protects the plain
// token and keeps the devices in file order.
TEST_F(StoreTest, EmptyLaptopIdIsFilledOnce) {
  fs::create_directories(dir_);
  spit(p("devices.json"), R"({"laptopId":"","devices":[)"
                          R"({"id":"b","name":"B","token":"plain-b","pairedAt":"2024-01-01T00:00:00Z","x":1},)"
                          R"({"id":"a","name":"A","pairedAt":"2024-02-01T00:00:00Z"}]})");
  auto s = mustOpen();
  std::string id = s->LaptopID();
  // 36 is a UUID's 32 hex digits plus its 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  auto file = codec::DecodeDevicesFile(slurp(p("devices.json"))).value();
  EXPECT_EQ(file.laptopId, id);
  ASSERT_EQ(file.devices.size(), 2u);
  // File order is kept as read, not sorted by pairedAt (b was paired before a but stays first).
  EXPECT_EQ(file.devices[0].id, "b");
  EXPECT_EQ(file.devices[1].id, "a");
  EXPECT_TRUE(platform::IsProtectedSecret(file.devices[0].token));  // the save protected the old plain token
  ASSERT_TRUE(s->Close());
  s.reset();

  std::string written = slurp(p("devices.json"));
  auto again = mustOpen();
  EXPECT_EQ(again->LaptopID(), id);
  EXPECT_EQ(slurp(p("devices.json")), written);  // nothing written when the identity exists
  // The protected form written by the first store opens back to the plain token it was made from.
  EXPECT_EQ(again->Device("b")->token, "plain-b");
}

// Devices sorts newest pairedAt first with a stable sort, so same-1 and same-2, paired at the same
// moment, keep their file order.
TEST_F(StoreTest, DevicesNewestPairingFirstAndStable) {
  auto s = mustOpen();
  Time t1 = at(2024y / 1 / 1), t2 = at(2024y / 6 / 1);
  ASSERT_TRUE(s->PutDevice(makeDevice("old", t1)));
  ASSERT_TRUE(s->PutDevice(makeDevice("same-1", t2)));
  ASSERT_TRUE(s->PutDevice(makeDevice("same-2", t2)));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& d : s->Devices()) out.push_back(d.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"same-1", "same-2", "old"}));

  // A stored id keeps its place; a new one goes last in the file, first in Devices.
  Device renamed = makeDevice("old", t1);
  renamed.name = "Renamed";
  // Replacing keeps the slot: old stays first in the file even though its record is new.
  ASSERT_TRUE(s->PutDevice(renamed));
  ASSERT_TRUE(s->PutDevice(makeDevice("new", at(2025y / 1 / 1))));
  EXPECT_EQ(ids(), (std::vector<std::string>{"new", "same-1", "same-2", "old"}));
  auto file = codec::DecodeDevicesFile(slurp(p("devices.json"))).value();
  std::vector<std::string> order;
  for (const auto& d : file.devices) order.push_back(d.id);
  EXPECT_EQ(order, (std::vector<std::string>{"old", "same-1", "same-2", "new"}));
  EXPECT_EQ(s->Device("old")->name, "Renamed");

  // The list is a copy.
  auto copy = s->Devices();
  copy[0].name = "changed";
  EXPECT_EQ(s->Device("new")->name, "Phone");

  // Forgetting an unknown id rewrites the same content and succeeds.
  std::string before = slurp(p("devices.json"));
  ASSERT_TRUE(s->ForgetDevice("nobody"));
  EXPECT_EQ(slurp(p("devices.json")), before);

  // Forgetting a phone keeps its history.
  ASSERT_TRUE(s->MarkSafe(makeEntry("old", "A1", "photo", "m")));
  ASSERT_TRUE(s->ForgetDevice("old"));
  EXPECT_FALSE(s->Device("old"));
  // History is held per device and ForgetDevice touches only the device list, so old's single
  // entry is still counted.
  EXPECT_EQ(s->SafeCount("old"), 1u);
  ASSERT_TRUE(s->Close());
  // new, same-1 and same-2 remain after old was forgotten.
  EXPECT_EQ(mustOpen()->Devices().size(), 3u);
}

// A change names only the fields it makes: the rest of the record stays as
// it stands then, whoever changed it meanwhile. It never brings back a phone
// that was forgotten, nor lands on a newer pairing than the one it was for.
TEST_F(StoreTest, ChangesTouchOnlyTheirFieldsOfAStoredPairing) {
  auto s = mustOpen();
  Device d = makeDevice("p1", at(2025y / 1 / 1));
  d.destination = "/photos";
  d.autoDelete = true;
  ASSERT_TRUE(s->PutDevice(d));
  // The pairing the later changes are conditioned on: fingerprint, token and pairedAt as first
  // stored.
  const Pairing first = PairingOf(d);

  ASSERT_TRUE(s->ChangeDevice("p1", {.autoDelete = false}));
  // An empty keepSince still counts as set; it equals the default, so want needs no change for it.
  ASSERT_TRUE(s->ChangeDevice("p1", {.keepMonths = 3, .keepSince = ""}));
  // Nothing has re-paired yet, so the condition holds and host, port and name are applied.
  ASSERT_TRUE(s->ChangeDevice("p1", {.host = "10.0.0.5", .port = 1234, .name = "Renamed", .pairing = first}));
  Device want = d;
  want.autoDelete = false;
  want.keepMonths = 3;
  want.host = "10.0.0.5";
  want.port = 1234;
  want.name = "Renamed";
  EXPECT_EQ(*s->Device("p1"), want);

  // Paired again: the destination and the switch stay as they are now, the
  // rest is the new pairing's (its keep window included).
  ASSERT_TRUE(s->ChangeDevice("p1", {.autoDelete = true}));
  Device again = makeDevice("p1", at(2025y / 2 / 1), "tok-new-" + std::string(20, 'y'));
  again.autoDelete = false;
  // PutPaired takes destination and autoDelete from the stored record, so the true set just before
  // overrides again's false.
  ASSERT_TRUE(s->PutPaired(again));
  want = again;
  want.destination = "/photos";
  want.autoDelete = true;
  EXPECT_EQ(*s->Device("p1"), want);
  ASSERT_TRUE(s->PutPaired(makeDevice("p2", at(2025y / 2 / 1))));  // a new phone is stored as given
  EXPECT_EQ(*s->Device("p2"), makeDevice("p2", at(2025y / 2 / 1)));

  // first carries the old token and date, so after PutPaired the condition fails and the host
  // stays as it was.
  auto stale = s->ChangeDevice("p1", {.host = "10.0.0.9", .pairing = first});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrPairedAgain)) << stale.error().Text();
  EXPECT_EQ(s->Device("p1")->host, again.host);

  ASSERT_TRUE(s->ForgetDevice("p1"));
  // A change never brings a forgotten device back.
  auto gone = s->ChangeDevice("p1", {.autoDelete = false});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNoDevice)) << gone.error().Text();
  EXPECT_FALSE(s->Device("p1"));
  ASSERT_TRUE(s->Close());
  auto reopened = mustOpen();
  EXPECT_FALSE(reopened->Device("p1"));
  // Only p2 remains after the reopen.
  EXPECT_EQ(reopened->Devices().size(), 1u);
}

// Device fields reach the file in declaration order; the empty destination, false autoDelete and
// zero keepMonths are left out.
TEST_F(StoreTest, DevicesFileIsTheRecordsAsWritten) {
  auto s = mustOpen();
  Device d = makeDevice("p1", at(2025y / 3 / 1, hours(10) + milliseconds(120)));
  d.keepSince = "2025-01-01";
  ASSERT_TRUE(s->PutDevice(d));
  auto doc = nlohmann::ordered_json::parse(slurp(p("devices.json")));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["devices"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "os", "model", "fingerprint", "token", "host", "port",
                                            "keepSince", "pairedAt"}));
  // Fractional seconds keep no trailing zeros: 120 milliseconds print as .12.
  EXPECT_EQ(doc["devices"][0]["pairedAt"], "2025-03-01T10:00:00.12Z");
  // The file ends at its closing brace, like the empty form written at first start.
  EXPECT_FALSE(slurp(p("devices.json")).ends_with("\n"));
  // Read back from memory, the record is exactly as put, with its token plain.
  EXPECT_EQ(*s->Device("p1"), d);
}

// A plain token read from the file stays plain until the next save, and that save writes every
// token protected.
TEST_F(StoreTest, PlainTokenIsReadAndProtectedAtTheNextSave) {
  fs::create_directories(dir_);
  const std::string token = "plain-token-9f8e7d6c5b4a";
  spit(p("devices.json"),
       R"({"laptopId":"L","devices":[{"id":"p1","token":")" + token + R"(","pairedAt":"2024-01-01T00:00:00Z"}]})");
  auto s = mustOpen();
  EXPECT_EQ(s->Device("p1")->token, token);
  EXPECT_NE(slurp(p("devices.json")).find(token), std::string::npos);  // not written at open

  // Any save rewrites the whole file, so p1's plain token is protected along with p2's.
  ASSERT_TRUE(s->PutDevice(makeDevice("p2", at(2025y / 1 / 1), "second-token-1234")));
  std::string file = slurp(p("devices.json"));
  EXPECT_EQ(file.find(token), std::string::npos);
  EXPECT_EQ(file.find("second-token-1234"), std::string::npos);
  auto decoded = codec::DecodeDevicesFile(file).value();
  for (const auto& d : decoded.devices) EXPECT_TRUE(platform::IsProtectedSecret(d.token)) << d.id;

  // An unchanged token is written back in the same protected form.
  ASSERT_TRUE(s->ForgetDevice("nobody"));
  // Byte equality shows the save reused the sealed forms held in memory instead of sealing the
  // tokens again.
  EXPECT_EQ(slurp(p("devices.json")), file);
  ASSERT_TRUE(s->Close());
  s.reset();

  auto again = mustOpen();
  // After the restart both protected tokens open back to their plain text.
  EXPECT_EQ(again->Device("p1")->token, token);
  EXPECT_EQ(again->Device("p2")->token, "second-token-1234");
}

#ifndef _WIN32
// The key file is the POSIX form of protecting the token without a keyring;
// Windows protects it for the user (the platform's own tests).
TEST_F(StoreTest, TheTokenKeyLivesOutsideTheSettingsFolder) {
  if (platform::KeyringAvailable()) GTEST_SKIP() << "a keyring answers here; the key file is not used";
  auto s = mustOpen();
  ASSERT_TRUE(s->PutDevice(makeDevice("p1", at(2025y / 1 / 1), "the-token")));
  // A copy of the settings folder carries the protected token, never its key.
  for (const auto& f : fs::recursive_directory_iterator(dir_)) {
    // kSecretKeyFile is the key file's name; it must not appear anywhere under the settings
    // folder.
    EXPECT_NE(f.path().filename(), platform::kSecretKeyFile) << f.path();
  }
  ASSERT_TRUE(fs::exists(k("token.key")));
  EXPECT_EQ(modeOf(k("token.key")), 0600u);
  EXPECT_EQ(modeOf(keyDir_), 0700u);
  // The key file holds 32 bytes, and the mode checks above keep it and its folder to the owner.
  EXPECT_EQ(fs::file_size(k("token.key")), 32u);
}

// A key that is lost or damaged must not block saving forever: a new key is
// made, tokens that no longer open are dropped, and the phone pairs again.
TEST_F(StoreTest, ALostOrDamagedKeyDropsItsTokensAndSavingGoesOn) {
  if (platform::KeyringAvailable()) GTEST_SKIP() << "a keyring answers here; the key file is not used";
  // Three spoils: the key removed, cut to five bytes, or replaced by 32 other bytes that cannot
  // open the old token.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"lost", [](const fs::path& key) { fs::remove(key); }},
      {"damaged", [](const fs::path& key) { spit(key, "short"); }},
      {"another", [](const fs::path& key) { spit(key, std::string(32, 'k')); }},
  };
  for (const auto& [what, spoil] : cases) {
    SCOPED_TRACE(what);
    // Each case starts from nothing, so the first store makes the key anew.
    fs::remove_all(root_);
    {
      auto s = mustOpen();
      // The store closes at the end of this block and leaves a protected token in devices.json.
      ASSERT_TRUE(s->PutDevice(makeDevice("p1", at(2025y / 1 / 1), "the-token")));
    }
    spoil(k("token.key"));
    {
      auto s = mustOpen();
      ASSERT_TRUE(s->Device("p1"));  // the phone stays, without its token
      // The device loads with an empty token, and TokenLost gives the reason for it.
      EXPECT_EQ(s->Device("p1")->token, "");
      auto lost = s->TokenLost("p1");
      ASSERT_TRUE(lost);
      EXPECT_TRUE(Is(*lost, ErrTokenLost));
      EXPECT_NE(lost->Text().find("pair with the phone again"), std::string::npos) << lost->Text();
      // Saving works: another phone pairs, under a new key.
      ASSERT_TRUE(s->PutDevice(makeDevice("p2", at(2025y / 1 / 2), "second-token")));
      // After this save the key file is a full 32 bytes again, also where it had been removed or
      // cut short.
      EXPECT_EQ(fs::file_size(k("token.key")), 32u);
      // Pairing the first phone again brings it back.
      ASSERT_TRUE(s->PutDevice(makeDevice("p1", at(2025y / 1 / 3), "new-token")));
      // Putting the device with a token clears its lost mark.
      EXPECT_FALSE(s->TokenLost("p1"));
    }
    auto again = mustOpen();
    // Both tokens open under the key now in place, across a restart.
    EXPECT_EQ(again->Device("p1")->token, "new-token");
    EXPECT_EQ(again->Device("p2")->token, "second-token");
    EXPECT_FALSE(again->TokenLost("p1"));
  }
}

#endif

// A devices.json.tmp left by an interrupted atomic write is ignored at Open and replaced by the
// next save.
TEST_F(StoreTest, CrashBeforeTheRenameKeepsThePreviousDevicesFile) {
  {
    auto s = mustOpen();
    ASSERT_TRUE(s->PutDevice(makeDevice("p1", at(2025y / 1 / 1))));
  }
  std::string before = slurp(p("devices.json"));
  spit(p("devices.json.tmp"), R"({"laptopId":"other","devi)");  // the crash left this
  auto s = mustOpen();
  // Open with an identity present writes nothing, so the earlier file is intact.
  EXPECT_EQ(slurp(p("devices.json")), before);
  ASSERT_TRUE(s->Device("p1"));
  ASSERT_TRUE(s->PutDevice(makeDevice("p2", at(2025y / 1 / 2))));
  // The next save writes its own temporary file over the stale one and renames it away.
  EXPECT_FALSE(fs::exists(p("devices.json.tmp")));
  EXPECT_EQ(codec::DecodeDevicesFile(slurp(p("devices.json"))).value().devices.size(), 2u);
}

// History is keyed by device, asset, rid and modified, and a later line of the same key replaces
// the earlier one.
TEST_F(StoreTest, HistoryKeysAndLookups) {
  auto s = mustOpen();
  ASSERT_TRUE(s->MarkSafe(makeEntry("d", "A1", "photo", "m1", 'a')));
  ASSERT_TRUE(s->MarkSafe(makeEntry("d", "A1", "photo", "m1", 'b')));  // same key: the later wins
  ASSERT_TRUE(s->MarkSafe(makeEntry("d", "A1", "video", "m1")));
  ASSERT_TRUE(s->MarkSafe(makeEntry("d", "A2", "photo", "")));
  ASSERT_TRUE(s->MarkSafe(makeEntry("e", "A1", "photo", "m1")));

  EXPECT_EQ(s->Safe("d", "A1", "photo", "m1")->sha256, shaOf('b'));
  EXPECT_FALSE(s->Safe("d", "A1", "photo", "m2"));  // a new modified text is not safe
  // Device ids compare exactly, so case matters.
  EXPECT_FALSE(s->Safe("D", "A1", "photo", "m1"));
  // An empty modified text is a key value of its own.
  EXPECT_TRUE(s->Safe("d", "A2", "photo", ""));
  // Three keys for d: (A1, photo, m1), (A1, video, m1) and (A2, photo, ""); the repeated first key
  // does not count twice.
  EXPECT_EQ(s->SafeCount("d"), 3u);
  EXPECT_EQ(s->SafeCount("e"), 1u);
  EXPECT_EQ(s->SafeCount("none"), 0u);
  auto assets = s->SafeAssets("d");
  ASSERT_EQ(assets.size(), 2u);
  // A1 holds both its photo entry and its video entry.
  EXPECT_EQ(assets["A1"].size(), 2u);
  EXPECT_EQ(assets["A2"].size(), 1u);
  EXPECT_EQ(assets["A2"][0], makeEntry("d", "A2", "photo", ""));
  EXPECT_TRUE(s->SafeAssets("none").empty());
  ASSERT_TRUE(s->Close());

  // The same after a restart.
  auto again = mustOpen();
  // The b digest still wins after the reload, since loading puts the lines in file order.
  EXPECT_EQ(again->Safe("d", "A1", "photo", "m1"), makeEntry("d", "A1", "photo", "m1", 'b'));
  EXPECT_EQ(again->SafeCount("d"), 3u);
}

// The compact form keeps every entry exactly, whatever shape its texts have,
// before and after a restart.
TEST_F(StoreTest, EntriesOfEveryShapeComeBackExactly) {
  // Builds one entry from the canonical one with a single change, all under device d and modified
  // m.
  auto entry = [](std::string asset, std::string rid, auto change) {
    Entry e = makeEntry("d", std::move(asset), std::move(rid), "m");
    change(e);
    return e;
  };
  // Each entry differs in asset or rid, so all stay under separate keys and the count equals the
  // list size.
  const std::vector<Entry> entries = {
      entry("plain", "photo", [](Entry&) {}),
      entry("renamed", "photo", [](Entry& e) { e.path = "/home/ana/Pictures/2024/05/IMG_0001 (2).HEIC"; }),
      entry("no-folder", "photo", [](Entry& e) { e.path = "IMG_0001.HEIC"; }),
      entry("root", "photo", [](Entry& e) { e.path = "/IMG_0001.HEIC"; }),
      entry("trailing-slash", "photo", [](Entry& e) { e.path = "/home/ana/"; }),
      entry("empty", "photo", [](Entry& e) { e.path = e.name = e.created = ""; }),
      entry("upper-sha", "photo", [](Entry& e) { e.sha256 = std::string(64, 'A'); }),
      entry("short-sha", "photo", [](Entry& e) { e.sha256 = "abc"; }),
      entry("hex-sha", "photo",
            [](Entry& e) { e.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"; }),
      entry("long", "photo",
            [](Entry& e) {
              e.name = std::string(300, 'n');
              e.path = "/p/" + e.name;
            }),
      entry("huge", "photo", [](Entry& e) { e.created = std::string(100'000, 'c'); }),
      entry("offset", "photo", [](Entry& e) { e.safeAt = *ParseRFC3339("2024-05-01T10:00:00.5-03:30"); }),
      entry("escaped \"<&>\"", "photo", [](Entry& e) { e.name = "tab\there"; }),
      entry("plain", "video", [](Entry& e) { e.size = 0; }),
  };
  auto s = mustOpen();
  for (const Entry& e : entries) ASSERT_TRUE(s->MarkSafe(e));
  // Each entry must come back equal, both by key lookup and in its asset's list.
  auto check = [&](Store& store) {
    EXPECT_EQ(store.SafeCount("d"), entries.size());
    auto assets = store.SafeAssets("d");
    for (const Entry& e : entries) {
      EXPECT_EQ(store.Safe("d", e.asset, e.rid, e.modified), e) << e.asset;
      const auto& list = assets[e.asset];
      // Counting equal entries catches a missing entry as well as a doubled one.
      EXPECT_EQ(std::count(list.begin(), list.end(), e), 1) << e.asset;
    }
  };
  check(*s);
  ASSERT_TRUE(s->Close());
  auto again = mustOpen();
  check(*again);
}

// A last line cut at any byte, complete JSON without its line feed included,
// is not loaded and is cut away; what follows is written right after the last
// complete line.
TEST_F(StoreTest, TornLastLineIsCutAtEveryByte) {
  // Two complete lines, then a third of which every prefix shorter than the whole is appended in
  // turn.
  const std::string good = codec::EncodeEntryLine(makeEntry("d", "A1", "photo", "m")) +
                           codec::EncodeEntryLine(makeEntry("d", "A2", "photo", "m"));
  const std::string last = codec::EncodeEntryLine(makeEntry("d", "A3", "photo", "m"));
  { mustOpen(); }
  // cut runs from 0 to one byte short of the whole line, so the last case is the JSON without its
  // line feed.
  for (size_t cut = 0; cut < last.size(); ++cut) {
    spit(p("history.jsonl"), good + last.substr(0, cut));
    {
      auto s = mustOpen();
      ASSERT_TRUE(s) << cut;
      // Open has cut the file back to the complete lines.
      EXPECT_EQ(fs::file_size(p("history.jsonl")), good.size()) << cut;
      EXPECT_TRUE(s->Safe("d", "A2", "photo", "m")) << cut;
      EXPECT_FALSE(s->Safe("d", "A3", "photo", "m")) << cut;
      // The new line must follow the last complete line directly, with no torn bytes before it.
      ASSERT_TRUE(s->MarkSafe(makeEntry("d", "A4", "photo", "m")));
    }
    EXPECT_EQ(slurp(p("history.jsonl")), good + codec::EncodeEntryLine(makeEntry("d", "A4", "photo", "m")));
    auto s = mustOpen();
    // A1, A2 and A4 load: the torn A3 never does.
    EXPECT_EQ(s->SafeCount("d"), 3u) << cut;
  }
  // Every line complete: nothing is cut.
  spit(p("history.jsonl"), good + last);
  EXPECT_EQ(mustOpen()->SafeCount("d"), 3u);
  // A file whose last line ends in a line feed is left byte for byte.
  EXPECT_EQ(slurp(p("history.jsonl")), good + last);

  // The gone log too.
  const std::string gone = codec::EncodeGoneLine({.device = "d", .asset = "A1", .by = "phone"});
  // One whole gone line and then the same line without its line feed: only the first loads, and
  // the rest is cut away.
  spit(p("gone.jsonl"), gone + gone.substr(0, gone.size() - 1));
  EXPECT_TRUE(mustOpen()->GoneFrom("d", "A1"));
  EXPECT_EQ(slurp(p("gone.jsonl")), gone);
}

// Lines that do not decode, blank lines and entries with an empty sha256 are skipped at load but
// never removed from the file.
TEST_F(StoreTest, DamagedLinesAreSkippedAndKept) {
  { mustOpen(); }
  // Mixes a good line, text that is not JSON, a blank and a whitespace-only line, an entry with
  // empty sha256, one with its size as text, and one wrapped in a tab, a space and a carriage
  // return.
  const std::string history = codec::EncodeEntryLine(makeEntry("d", "A1", "photo", "m")) + "not json\n" + "\n" +
                              "  \r\n" + R"({"device":"d","asset":"A5","rid":"photo","sha256":""})" + "\n" +
                              R"({"device":"d","asset":"A6","rid":"photo","sha256":"x","size":"12"})" + "\n" + "\t" +
                              R"({"device":"d","asset":"A2","rid":"photo","sha256":"y"})" + " \r\n";
  spit(p("history.jsonl"), history);
  const std::string gone = R"({"device":"","asset":"A1","by":"phone"})"
                           "\n"
                           "{oops\n"
                           R"({"device":"d","asset":"A1","by":"phone"})"
                           "\n";
  spit(p("gone.jsonl"), gone);
  auto s = mustOpen();
  EXPECT_TRUE(s->Safe("d", "A1", "photo", "m"));
  // The wrapped line without modified still loads under modified "", so surrounding whitespace and
  // a carriage return do not stop the decoder.
  EXPECT_TRUE(s->Safe("d", "A2", "photo", ""));
  EXPECT_FALSE(s->Safe("d", "A5", "photo", ""));  // empty sha256
  EXPECT_FALSE(s->Safe("d", "A6", "photo", ""));  // wrong type
  // Only A1 and A2 count.
  EXPECT_EQ(s->SafeCount("d"), 2u);
  EXPECT_TRUE(s->GoneFrom("d", "A1"));
  // The record with an empty device was skipped at load.
  EXPECT_FALSE(s->GoneFrom("", "A1"));
  // Both files stay byte for byte as written: skipping a line never rewrites the file.
  EXPECT_EQ(slurp(p("history.jsonl")), history);
  EXPECT_EQ(slurp(p("gone.jsonl")), gone);
}

// MarkSafe and MarkGone refuse a record that lacks a required field, naming the whole record in
// the message, before anything reaches a log.
TEST_F(StoreTest, RefusalsPrintTheRecordAndWriteNothing) {
  auto s = mustOpen();
  struct SafeCase {
    Entry e;
    std::string want;
  };
  Entry noRid = makeEntry("d", "a", "", "m");
  // Missing rid, missing sha256, missing device and missing asset; an unset timestamp prints as
  // the zero time.
  const SafeCase safeCases[] = {
      {noRid,
       "incomplete history entry {Device:d Asset:a RID: Modified:m Name:IMG_0001.HEIC "
       "Path:/home/ana/Pictures/2024/05/IMG_0001.HEIC Size:1234 SHA256:" +
           shaOf('a') + " SafeAt:2025-03-01 10:00:00 +0000 UTC Created:}"},
      {Entry{.device = "d", .asset = "a", .rid = "photo"},
       "incomplete history entry {Device:d Asset:a RID:photo Modified: Name: Path: Size:0 SHA256: "
       "SafeAt:0001-01-01 00:00:00 +0000 UTC Created:}"},
      {Entry{.asset = "a", .rid = "r", .sha256 = "s", .created = "2024-01-01T00:00:00Z"},
       "incomplete history entry {Device: Asset:a RID:r Modified: Name: Path: Size:0 SHA256:s "
       "SafeAt:0001-01-01 00:00:00 +0000 UTC Created:2024-01-01T00:00:00Z}"},
      {Entry{.device = "d", .rid = "r", .sha256 = "s"},
       "incomplete history entry {Device:d Asset: RID:r Modified: Name: Path: Size:0 SHA256:s "
       "SafeAt:0001-01-01 00:00:00 +0000 UTC Created:}"},
  };
  for (const auto& c : safeCases) {
    auto r = s->MarkSafe(c.e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  struct GoneCase {
    Gone g;
    std::string want;
  };
  // by must equal one of the two accepted texts exactly, so an empty one, one that differs only in
  // case and another word are refused, as are an empty device or asset.
  const GoneCase goneCases[] = {
      {Gone{.device = "d", .asset = "a"},
       "incomplete gone record {Device:d Asset:a At:0001-01-01 00:00:00 +0000 UTC By: Back:false}"},
      {Gone{.device = "d", .asset = "a", .at = at(2025y / 3 / 1, milliseconds(500)), .by = "Quaylark"},
       "incomplete gone record {Device:d Asset:a At:2025-03-01 00:00:00.5 +0000 UTC By:Quaylark Back:false}"},
      {Gone{.device = "d", .asset = "a", .by = "deleted", .back = true},
       "incomplete gone record {Device:d Asset:a At:0001-01-01 00:00:00 +0000 UTC By:deleted Back:true}"},
      {Gone{.asset = "a", .by = "phone"},
       "incomplete gone record {Device: Asset:a At:0001-01-01 00:00:00 +0000 UTC By:phone Back:false}"},
      {Gone{.device = "d", .by = "quaylark"},
       "incomplete gone record {Device:d Asset: At:0001-01-01 00:00:00 +0000 UTC By:quaylark Back:false}"},
  };
  for (const auto& c : goneCases) {
    auto r = s->MarkGone(c.g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Both logs are still empty and memory holds nothing for d.
  EXPECT_EQ(fs::file_size(p("history.jsonl")), 0u);
  EXPECT_EQ(fs::file_size(p("gone.jsonl")), 0u);
  EXPECT_EQ(s->SafeCount("d"), 0u);
}

// The newest gone record of each asset is kept, and GoneFrom hides it when that record is marked
// back.
TEST_F(StoreTest, GoneRecordsNewestWinsAndBackCancels) {
  auto s = mustOpen();
  EXPECT_FALSE(s->GoneFrom("d", "A1"));
  Gone deleted{.device = "d", .asset = "A1", .at = at(2025y / 1 / 1), .by = "quaylark"};
  ASSERT_TRUE(s->MarkGone(deleted));
  EXPECT_EQ(s->GoneFrom("d", "A1"), deleted);
  ASSERT_TRUE(s->MarkGone({.device = "d", .asset = "A1", .at = at(2025y / 1 / 2), .by = "phone", .back = true}));
  // back cancels A1's gone record, though the record itself stays in memory and in the file.
  EXPECT_FALSE(s->GoneFrom("d", "A1"));
  Gone missing{.device = "d", .asset = "A2", .at = at(2025y / 1 / 3), .by = "phone"};
  ASSERT_TRUE(s->MarkGone(missing));
  ASSERT_TRUE(s->Close());
  auto again = mustOpen();
  EXPECT_FALSE(again->GoneFrom("d", "A1"));
  EXPECT_EQ(again->GoneFrom("d", "A2"), missing);
  // The log holds every record in order, and back is written only when it is true.
  EXPECT_EQ(slurp(p("gone.jsonl")),
            R"({"device":"d","asset":"A1","at":"2025-01-01T00:00:00Z","by":"quaylark"})"
            "\n"
            R"({"device":"d","asset":"A1","at":"2025-01-02T00:00:00Z","by":"phone","back":true})"
            "\n"
            R"({"device":"d","asset":"A2","at":"2025-01-03T00:00:00Z","by":"phone"})"
            "\n");
}

// Several records at once: the same lines as one by one, in order (a later
// one of the same asset wins); a refused record stops the whole list.
TEST_F(StoreTest, GoneRecordsTogetherAllOrNone) {
  auto s = mustOpen();
  // A1 is deleted and then back within the same batch, so it ends not gone, while A2 stays gone.
  const std::vector<Gone> both = {{.device = "d", .asset = "A1", .at = at(2025y / 1 / 1), .by = "quaylark"},
                                  {.device = "d", .asset = "A2", .at = at(2025y / 1 / 1), .by = "phone"},
                                  {.device = "d", .asset = "A1", .at = at(2025y / 1 / 2), .by = "phone", .back = true}};
  ASSERT_TRUE(s->MarkGoneAll(both));
  EXPECT_FALSE(s->GoneFrom("d", "A1"));
  EXPECT_EQ(s->GoneFrom("d", "A2"), both[1]);
  const std::string written = slurp(p("gone.jsonl"));
  EXPECT_EQ(written, codec::EncodeGoneLine(both[0]) + codec::EncodeGoneLine(both[1]) + codec::EncodeGoneLine(both[2]));

  // The first record is fine, but the second has an unknown by, so neither is written.
  const std::vector<Gone> refused = {{.device = "d", .asset = "A3", .by = "quaylark"},
                                     {.device = "d", .asset = "A4", .by = "someone"}};
  auto r = s->MarkGoneAll(refused);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("incomplete gone record")) << r.error().Text();
  // A3 was valid, yet it shared the refused list.
  EXPECT_FALSE(s->GoneFrom("d", "A3"));
  EXPECT_EQ(slurp(p("gone.jsonl")), written);
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(mustOpen()->GoneFrom("d", "A2"), both[1]);
}

#ifndef _WIN32
// Closes, behind the store's back, the descriptor this process holds on
// path, so that the store's own close of it fails.
void closeBehindTheStoresBack(const fs::path& path) {
  // Each entry of /proc/self/fd is a link to the file its descriptor refers to; the first one that
  // points at path is closed.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == path) {
      ::close(std::stoi(fd.path().filename().string()));
      return;
    }
  }
  // Reached only when no descriptor pointed at path.
  FAIL() << "no descriptor open on " << path;
}

// Both log closes fail; the error names both files and still unwraps to the history's system
// error.
TEST_F(StoreTest, CloseReportsBothLogsWhenBothFail) {
  auto s = mustOpen();
  closeBehindTheStoresBack(fs::path(s->Dir()) / "history.jsonl");
  closeBehindTheStoresBack(fs::path(s->Dir()) / "gone.jsonl");
  auto r = s->Close();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("history.jsonl"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("gone.jsonl"), std::string::npos) << r.error().Text();
  // The history's failure, which comes first, stays recognisable.
  auto* sys = As<platform::SysError>(r.error());
  ASSERT_NE(sys, nullptr);
  // As finds the history's SysError because Close wraps it and adds only the gone log's text.
  EXPECT_EQ(fs::path(sys->path).filename(), "history.jsonl");
}

#endif

// After Close, appends fail with each log's closed error, while lookups answer from memory and
// device saves still write devices.json.
TEST_F(StoreTest, ClosedLogsRefuseAndMemoryStillAnswers) {
  auto s = mustOpen();
  ASSERT_TRUE(s->MarkSafe(makeEntry("d", "A1", "photo", "m")));
  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Close());  // a second Close does nothing

  auto r = s->MarkSafe(makeEntry("d", "A2", "photo", "m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the history is closed");
  EXPECT_TRUE(Is(r.error(), ErrHistoryClosed));
  auto g = s->MarkGone({.device = "d", .asset = "A1", .by = "quaylark"});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "the store is closed");
  EXPECT_TRUE(Is(g.error(), ErrStoreClosed));
  // Refusals of the record itself come first.
  EXPECT_NE(s->MarkSafe(Entry{}).error().Text(), "the history is closed");

  // The entry recorded before Close is still in memory.
  EXPECT_TRUE(s->Safe("d", "A1", "photo", "m"));
  EXPECT_FALSE(s->Safe("d", "A2", "photo", "m"));
  // No gone record was ever accepted for A1.
  EXPECT_FALSE(s->GoneFrom("d", "A1"));
  ASSERT_TRUE(s->PutDevice(makeDevice("p1", at(2025y / 1 / 1))));  // devices still work
  EXPECT_TRUE(s->Device("p1"));
}

#ifndef _WIN32
// A write that fails part-way (here the file-size limit stops it after a few
// bytes) reports the error, leaves memory as it was, and leaves nothing in the
// file that could glue itself to the next line.
TEST_F(StoreTest, FailedAppendChangesNothing) {
  auto s = mustOpen();
  ASSERT_TRUE(s->MarkSafe(makeEntry("d", "A1", "photo", "m")));
  auto size = fs::file_size(p("history.jsonl"));
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Ten bytes past the current size: the new line is longer than that, so the write stops
  // part-way.
  small.rlim_cur = size + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = s->MarkSafe(makeEntry("d", "A2", "photo", "m"));
  // The limit is put back before any assertion can return early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(r);
  ASSERT_TRUE(As<platform::SysError>(r.error()));
  EXPECT_EQ(As<platform::SysError>(r.error())->code, EFBIG);
  EXPECT_FALSE(s->Safe("d", "A2", "photo", "m"));
  // The partial bytes are gone, so the file has its former size.
  EXPECT_EQ(fs::file_size(p("history.jsonl")), size);

  // The next line lands cleanly after the first, and both load again.
  ASSERT_TRUE(s->MarkSafe(makeEntry("d", "A3", "photo", "m")));
  ASSERT_TRUE(s->Close());
  auto again = mustOpen();
  EXPECT_EQ(again->SafeCount("d"), 2u);
  EXPECT_TRUE(again->Safe("d", "A3", "photo", "m"));
}

#endif

// Open reports a path error when a regular file stands where a parent folder must be, and a system
// error when a log's path is a folder.
TEST_F(StoreTest, OpenFailsWithTheSystemError) {
  fs::create_directories(root_);
  spit(root_ / "file", "x");
  // Making the folder under a regular file fails, and the error carries the path.
  auto r = Store::Open((root_ / "file" / "Quaylark").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::IsPathError(r.error())) << r.error().Text();

  fs::create_directories(dir_);
  // devices.json is made before the logs are opened, so the failure comes from opening
  // history.jsonl.
  fs::create_directories(p("history.jsonl"));  // a folder where the log should be
  auto h = Store::Open(dir_.string());
  ASSERT_FALSE(h);
  EXPECT_TRUE(As<platform::SysError>(h.error())) << h.error().Text();
}

// Writers on many threads at once (run under ThreadSanitizer by make test):
// every reported record is in memory, in the file as one whole line, and
// loads again.
TEST_F(StoreTest, ConcurrentWriters) {
  auto s = mustOpen();
  // 8 threads times 25 assets gives 200 distinct keys, each written once to both logs.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string asset = "A" + std::to_string(t) + "-" + std::to_string(i);
        // A reported MarkSafe must already be visible to Safe, since memory changes before the
        // append returns.
        EXPECT_TRUE(s->MarkSafe(makeEntry("d", asset, "photo", "m")));
        EXPECT_TRUE(s->MarkGone({.device = "d", .asset = asset, .by = "quaylark"}));
        EXPECT_TRUE(s->Safe("d", asset, "photo", "m"));
        // On iterations 0, 5, 10, 15 and 20 each thread puts its own phone again, so 8 phones in
        // all.
        if (i % 5 == 0) {
          EXPECT_TRUE(s->PutDevice(makeDevice("p" + std::to_string(t), at(2025y / 1 / 1))));
          EXPECT_FALSE(s->Devices().empty());
        }
        (void)s->SafeAssets("d");
        (void)s->SafeCount("d");
        (void)s->LaptopID();
      }
    });
  }
  // Clearing the vector joins every jthread.
  threads.clear();
  EXPECT_EQ(s->SafeCount("d"), static_cast<size_t>(kThreads * kEach));
  ASSERT_TRUE(s->Close());
  std::istringstream lines(slurp(p("history.jsonl")));
  int n = 0;
  // Every line must decode on its own, which shows no two writers' lines were interleaved.
  for (std::string line; std::getline(lines, line); ++n) {
    Entry e;
    EXPECT_TRUE(codec::DecodeEntry(line, e)) << line;
  }
  EXPECT_EQ(n, kThreads * kEach);
  auto again = mustOpen();
  EXPECT_EQ(again->SafeCount("d"), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(again->Devices().size(), static_cast<size_t>(kThreads));
  // A7-24 is the last asset of the last thread.
  EXPECT_TRUE(again->GoneFrom("d", "A7-24"));
}

#ifdef _WIN32
TEST(DefaultDir, RoamingFolderJoinedWithQuaylark) {
  auto dir = DefaultDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_TRUE(dir->ends_with("\\Quaylark")) << *dir;
  // A drive letter followed by a colon and a backslash.
  EXPECT_EQ(dir->substr(1, 2), ":\\") << *dir;
}
#else
// Inside the sandbox the configuration folder is .config under its root.
TEST(DefaultDir, ConfigFolderJoinedWithQuaylark) {
  test::Sandbox sandbox("store-default");
  const fs::path config = sandbox.Root() / ".config";
  EXPECT_EQ(DefaultDir().value(), (config / "Quaylark").string());
  EXPECT_FALSE(fs::exists(config / "Quaylark"));  // creates nothing
}
#endif

// With exclusive set, a second Open of the folder fails with ErrFolderInUse naming the folder, and
// succeeds again once the first store is gone.
TEST_F(StoreTest, ExclusiveOpenRefusesASecondOne) {
  auto first = Store::Open(dir_.string(), {.exclusive = true});
  ASSERT_TRUE(first) << first.error().Text();

  auto second = Store::Open(dir_.string(), {.exclusive = true});
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrFolderInUse));
  EXPECT_NE(second.error().Text().find(dir_.string()), std::string::npos);

  // The refusal changed nothing, and the lock goes with the store.
  EXPECT_EQ((*first)->Devices().size(), 0u);
  // Destroying the store releases its lock file.
  first->reset();
  EXPECT_TRUE(Store::Open(dir_.string(), {.exclusive = true}));
}

}  // namespace
}  // namespace qk::store
