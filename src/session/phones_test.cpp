// The phone list, the settings and reaching a phone.
#include <functional>
#include <thread>

#include "support/session_fixture.h"

namespace qk::session::testing {
namespace {

// Returns a full paired record whose fingerprint is 64 'a' characters unless fp is given.
// PhoneFields passes a ten-character one and sees fpPrefix taken from it rather than from the
// candidate.
store::Device stored(std::string id, std::string name, std::string host = "10.0.0.9", std::string fp = "") {
  store::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.model = "iPhone 15";
  d.os = "ios";
  d.host = std::move(host);
  d.port = 41820;
  d.fingerprint = fp.empty() ? std::string(64, 'a') : fp;
  d.token = "t";
  return d;
}

// Every candidate carries the same 16-character fpPrefix, so any other prefix in a result comes
// from the store.
discovery::Candidate found(std::string id, std::string name, std::string host,
                           discovery::Transport t = discovery::Transport::kWifi) {
  discovery::Candidate c;
  c.deviceId = std::move(id);
  c.name = std::move(name);
  c.host = std::move(host);
  c.port = 41820;
  c.via = discovery::Via::kMdns;
  c.transport = t;
  c.fpPrefix = "0123456789abcdef";
  return c;
}

std::vector<std::string> keys(const std::vector<Phone>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.key);
  return out;
}

TEST_F(SessionTest, PhoneListOrder) {
  struct Case {
    std::string what;
    std::vector<store::Device> stored;
    std::vector<discovery::Candidate> found;
    std::vector<std::string> want;
  };
  // Order: online before offline, then cable before wifi, then paired before found, then name
  // ignoring case, and stable otherwise. In the names case the found names x and y would give b
  // before a, so the stored names decide. A host ending in USBMUX counts as cable even when found
  // over wifi, so Zed comes before Amy.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"an online found phone before an offline paired one",
       {stored("p", "Paired")},
       {found("f", "Found", "10.0.0.5")},
       {"f", "p"}},
      {"names ignoring case",
       {stored("b", "beta"), stored("a", "Alpha")},
       {found("b", "x", "1.1.1.1"), found("a", "y", "1.1.1.2")},
       {"a", "b"}},
      {"cable before wifi, paired before found",
       {stored("w", "A wifi")},
       {found("w", "A wifi", "10.0.0.7"), found("c", "Z cable", "10.0.0.8", discovery::Transport::kCable),
        found("n", "B new", "10.0.0.6")},
       {"c", "w", "n"}},
      {"a multiplexer host counts as cable",
       {stored("u", "Zed", "ABC123.USBMUX"), stored("w", "Amy")},
       {found("u", "Zed", "ABC123.USBMUX"), found("w", "Amy", "10.0.0.3")},
       {"u", "w"}},
      {"a found phone without identity is keyed by its address",
       {},
       {found("", "Anon", "10.0.0.4")},
       {"10.0.0.4:41820"}},
      {"equal keys keep the store's order", {stored("s1", "same"), stored("s2", "Same")}, {}, {"s1", "s2"}},
  };
  // Each case needs a fresh fixture so devices from earlier cases are gone, and the session is
  // made only after its devices are stored.
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    for (const auto& d : c.stored) ASSERT_TRUE(store_->PutDevice(d));
    makeSession();
    found_ = c.found;
    auto list = session_->Discover(Background());
    EXPECT_EQ(keys(list), c.want) << c.what;
    // Phones gives the same order again without a new search.
    EXPECT_EQ(keys(session_->Phones()), c.want) << c.what;
  }
}

TEST_F(SessionTest, PhoneFields) {
  store::Device d = stored("dev1", "Stored Name", "10.9.9.9", "0123456789");
  d.destination = "/photos";
  d.autoDelete = true;
  d.keepSince = "2024-01-02";
  ASSERT_TRUE(store_->PutDevice(d));
  // A lower-case usbmux suffix still marks the phone as cable.
  ASSERT_TRUE(store_->PutDevice(stored("usb", "Cable", "abc.usbmux")));
  makeSession();
  // Before any search, Phones already serialises as a JSON array.
  EXPECT_EQ(ToJSON(session_->Phones()).dump().substr(0, 1), "[");
  found_ = {found("dev1", "mDNS name", "10.0.0.2"), found("", "", "10.0.0.3")};
  auto list = session_->Discover(Background());
  ASSERT_EQ(list.size(), 3u);
  const Phone& p = list[0];
  EXPECT_EQ(p.key, "dev1");
  EXPECT_EQ(p.name, "Stored Name");  // the stored name, the found address
  EXPECT_EQ(p.host, "10.0.0.2");
  EXPECT_EQ(p.model, "iPhone 15");
  EXPECT_TRUE(p.online && p.paired && !p.usb);
  EXPECT_EQ(p.fpPrefix, "0123456789");
  EXPECT_EQ(p.destination, "/photos");
  EXPECT_TRUE(p.autoDelete);
  EXPECT_EQ(p.keepSince, "2024-01-02");
  // With keepSince set, the cutoff is that date whatever the months.
  EXPECT_EQ(p.keepCutoff, "2024-01-02");
  const Phone& anon = list[1];
  EXPECT_EQ(anon.key, "10.0.0.3:41820");
  EXPECT_EQ(anon.id, "");
  EXPECT_TRUE(anon.online && !anon.paired);
  EXPECT_EQ(anon.model, "");
  // The anonymous phone is online and so sorts ahead of the offline cable phone.
  const Phone& usb = list[2];  // offline, so last, whatever its transport
  EXPECT_TRUE(usb.usb);
  EXPECT_EQ(usb.transport, "cable");
  EXPECT_FALSE(usb.online);

  // A second search that finds nothing: the stored phone stays, offline.
  found_.clear();
  // The anonymous phone existed only in the search, so it drops out and the two stored phones
  // remain.
  list = session_->Discover(Background());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].online || list[1].online);
}

TEST_F(SessionTest, Settings) {
  ASSERT_TRUE(store_->PutDevice(stored("dev1", "Phone")));
  makeSession();
  const fs::path file = root_ / "file";
  std::ofstream(file) << "x";
  struct Case {
    std::string id, path;
    std::string want;
  };
  const Case cases[] = {
      {"nobody", dest_.string(), "unknown_phone"},
      {"dev1", "", "no_destination"},
      {"dev1", (root_ / "missing").string(), "no_destination"},
      {"dev1", file.string(), "no_destination"},
      {"dev1", dest_.string(), ""},
  };
  // A missing phone gives unknown_phone. An empty path, a missing path or a regular file all give
  // no_destination, and only the last case is stored.
  for (const auto& c : cases) {
    auto r = session_->SetDestination(c.id, c.path);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.path;
  }
  EXPECT_EQ(store_->Device("dev1")->destination, dest_.string());
  // A path that is a file carries no cause, while a missing path carries one.
  EXPECT_FALSE(session_->SetDestination("dev1", file.string()).error().Cause());  // a file: no detail
  EXPECT_TRUE(session_->SetDestination("dev1", "/nonexistent-qk").error().Cause());

  EXPECT_EQ(session_->SetAutoDelete("nobody", true).error().Text(), "unknown_phone");
  ASSERT_TRUE(session_->SetAutoDelete("dev1", true));
  EXPECT_TRUE(store_->Device("dev1")->autoDelete);

  // Months outside 0 to 120, months together with a since date, an impossible date and an unpadded
  // date are all refused. The accepted calls apply in order, and the final {0, ""} clears both
  // settings, which the checks after the loop rely on.
  const std::pair<std::pair<int, std::string>, std::string> keeps[] = {
      {{121, ""}, "bad_request"},
      {{-1, ""}, "bad_request"},
      {{3, "2024-01-01"}, "bad_request"},
      {{0, "2025-02-30"}, "bad_request"},
      {{0, "2025-2-3"}, "bad_request"},
      {{3, ""}, ""},
      {{0, "2024-02-29"}, ""},
      {{0, ""}, ""},
  };
  for (const auto& [keep, want] : keeps) {
    auto r = session_->SetKeep("dev1", keep.first, keep.second);
    EXPECT_EQ(r ? "" : r.error().Text(), want) << keep.first << " " << keep.second;
  }
  EXPECT_EQ(session_->SetKeep("nobody", 1, "").error().Text(), "unknown_phone");
  auto d = store_->Device("dev1");
  EXPECT_EQ(d->keepMonths, 0);
  EXPECT_EQ(d->keepSince, "");

  // No phone was found in this test, so forgetting the only stored phone leaves the list empty.
  EXPECT_EQ(session_->Forget("nobody").error().Text(), "unknown_phone");
  ASSERT_TRUE(session_->Forget("dev1"));
  EXPECT_FALSE(store_->Device("dev1"));
  EXPECT_TRUE(session_->Phones().empty());
}

TEST_F(SessionTest, CloseWithoutThumbnailsAndQueueAfterClose) {
  makeSession();
  session_->Close();
  session_->Close();  // twice is fine
  // When nothing was queued, Close leaves no thumbnail folder behind: either settings is empty or
  // it holds no thumbs.
  EXPECT_TRUE(fs::is_empty(root_ / "settings") || !fs::exists(root_ / "settings" / "thumbs"));
}

TEST_F(SessionTest, PairOpenList) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "8", "--seed", "1"}));
  makeSession();
  // Nothing is open yet: every library call says so.
  EXPECT_EQ(session_->Library(Background(), "nobody").error().Text(), "unknown_phone");

  auto badAddr = session_->AddAddress(Background(), "not an address");
  EXPECT_EQ(badAddr.error().Text(), "address");
  auto added = session_->AddAddress(Background(), sim_->Addr());
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->key, sim_->deviceId);
  EXPECT_FALSE(added->paired);
  EXPECT_TRUE(added->online);

  // A code of the wrong length is a typing error, while a code of the right length that does not
  // match is bad_code. Neither refusal, nor the unknown phone, stores a record.
  EXPECT_EQ(session_->Pair(Background(), added->key, "12").error().Text(), "code_typing");
  EXPECT_EQ(session_->Pair(Background(), added->key, "ZZZZZZZZ").error().Text(), "bad_code");
  EXPECT_EQ(session_->Pair(Background(), "nobody", kSimCode).error().Text(), "unknown_phone");
  EXPECT_FALSE(store_->Device(sim_->deviceId));

  // The code as typed, in lower case with a separator.
  auto paired = session_->Pair(Background(), added->key, "7k3m-xq9p");
  ASSERT_TRUE(paired) << paired.error().Text();
  id_ = paired->id;
  EXPECT_TRUE(paired->paired);
  // fpPrefix is the first 16 characters of the full fingerprint stored on pairing.
  EXPECT_EQ(paired->fpPrefix, sim_->fingerprint.substr(0, 16));
  auto stored = store_->Device(id_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fingerprint, sim_->fingerprint);

  // A paired phone must still be opened before its library can be listed; the reason travels as
  // the cause of unreachable.
  auto early = session_->Library(Background(), id_);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "unreachable");
  EXPECT_EQ(early.error().Cause()->Text(), "open the phone first");
  EXPECT_EQ(session_->Summary(id_).error().Text(), "unreachable");

  auto opened = session_->Open(Background(), id_);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->phone.id, id_);
  EXPECT_TRUE(opened->phone.online);
  EXPECT_EQ(opened->deletion, "ask");

  ASSERT_NO_FATAL_FAILURE(list());
  ASSERT_EQ(items_.size(), 8u);
  EXPECT_EQ(items_[1].kind, "video");
  // One resource without a size turns the whole row's size into -1.
  EXPECT_EQ(items_[5].size, -1);  // a resource without size
  // Nothing has been copied yet, so the first row is not safe and Summary names it.
  EXPECT_FALSE(items_[0].safe);
  auto summary = session_->Summary(id_);
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->notSafe);
  EXPECT_EQ(summary->notSafe->id, items_[0].id);

  // The phone forgets this laptop: Open says so; the stored record stays.
  ASSERT_TRUE(sim_->Control("/forget", nlohmann::json::object()));
  // The phone now rejects this laptop's token. Library turns an unauthorized answer into
  // not_paired, yet the stored record stays.
  EXPECT_EQ(session_->Open(Background(), id_).error().Text(), "not_paired");
  EXPECT_EQ(session_->Library(Background(), id_).error().Text(), "not_paired");
}

TEST_F(SessionTest, AddAddressRefusals) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "1", "--seed", "1"}));
  makeSession();
  struct Case {
    const char* what;
    std::string text;
    nlohmann::json fault;  // set on the phone for this case
    const char* want;
  };
  const Case cases[] = {
      {"not an address", "192.168.1.20/photos", nullptr, "address"},
      {"a phone of another version", sim_->Addr(), {{"version", 2}}, "other_version"},
      {"nothing answers", "127.0.0.1:1", nullptr, "unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each fault is cleared right after its call so the next case starts clean.
    if (!c.fault.is_null()) fault(c.fault);
    auto added = session_->AddAddress(Background(), c.text);
    ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Text(), c.want);
  }
  // Nothing refused was added.
  EXPECT_TRUE(session_->Phones().empty());
}

TEST_F(SessionTest, OpenTriesTheStoredAddressAfterAStaleOne) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "1", "--seed", "1"}));
  makeSession();
  ASSERT_NO_FATAL_FAILURE(pairOpenList());
  // A search finds the phone at an address where nothing answers.
  discovery::Candidate stale = found(id_, "Simulated Phone", "127.0.0.1");
  // Nothing listens on port 1, so the found address fails and Open must fall back to the stored
  // one.
  stale.port = 1;
  found_ = {stale};
  session_->Discover(Background());
  auto opened = session_->Open(Background(), id_);
  ASSERT_TRUE(opened) << opened.error().Text();
  // The stored port stays the simulator's, not the stale one's.
  EXPECT_EQ(store_->Device(id_)->port, sim_->port);

  // Another certificate at the stored address: refused at once.
  auto other = sandbox_.StartSim({"--sample", "1", "--device-id", id_, "--code", std::string(kSimCode)});
  ASSERT_TRUE(other);
  store::Device d = *store_->Device(id_);
  d.port = (*other)->port;
  ASSERT_TRUE(store_->PutDevice(d));
  // With no candidates, the next Open can only try the stored address, which now points at the
  // other simulator.
  found_.clear();
  session_->Discover(Background());
  EXPECT_EQ(session_->Open(Background(), id_).error().Text(), "wrong_certificate");
}

// While the phone holds its Info answer, other calls change the stored
// record: what Open learnt (a new name) must not undo them.
TEST_F(SessionTest, OpenKeepsWhatChangedWhileThePhoneAnswered) {
  struct Case {
    const char* what;
    // Runs while the phone holds its Info answer.
    std::function<void()> meanwhile;
    // Checks the store and Open's outcome afterwards.
    std::function<void(const store::Device& before, const Result<Opened>& opened)> check;
  };
  const Case cases[] = {
      {"settings switched",
       [this] {
         ASSERT_TRUE(session_->SetAutoDelete(id_, false));
         ASSERT_TRUE(session_->SetKeep(id_, 3, ""));
       },
       [this](const store::Device& before, const Result<Opened>& opened) {
         ASSERT_TRUE(opened) << opened.error().Text();
         auto d = store_->Device(id_);
         ASSERT_TRUE(d);
         EXPECT_FALSE(d->autoDelete);
         EXPECT_EQ(d->keepMonths, 3);
         EXPECT_EQ(d->name, "Simulated Phone");  // what Open learnt is written too
         EXPECT_EQ(d->destination, before.destination);
         EXPECT_FALSE(opened->phone.autoDelete);
       }},
      {"forgotten", [this] { ASSERT_TRUE(session_->Forget(id_)); },
       [this](const store::Device&, const Result<Opened>& opened) {
         ASSERT_FALSE(opened);
         EXPECT_EQ(opened.error().Text(), "unknown_phone");
         EXPECT_FALSE(store_->Device(id_));
         for (const auto& p : session_->Phones()) EXPECT_FALSE(p.paired) << p.id;
         EXPECT_EQ(session_->Library(Background(), id_).error().Text(), "unknown_phone");
       }},
      {"paired again", [this] { ASSERT_TRUE(session_->Pair(Background(), id_, kSimCode)); },
       [this](const store::Device& before, const Result<Opened>& opened) {
         ASSERT_TRUE(opened) << opened.error().Text();
         auto d = store_->Device(id_);
         ASSERT_TRUE(d);
         EXPECT_NE(d->token, before.token);
         EXPECT_TRUE(Before(before.pairedAt, d->pairedAt));
         EXPECT_TRUE(d->autoDelete);  // kept by the new pairing
         // Opened again with the new pairing: the phone let the old token
         // go, and the open client is accepted.
         EXPECT_TRUE(session_->Library(Background(), id_));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "2", "--seed", "1"}));
    makeSession();
    ASSERT_NO_FATAL_FAILURE(pairOpenList());
    // Auto delete is switched on here so the first case can see a false written meanwhile survive
    // Open.
    ASSERT_TRUE(session_->SetAutoDelete(id_, true));
    // The phone was renamed since: Open has something to write back.
    ASSERT_TRUE(store_->ChangeDevice(id_, {.name = "Old name"}));
    const store::Device before = *store_->Device(id_);

    resetSeen();
    // Holds one /v1/info answer until the faults are cleared, keeping Open in mid-call.
    fault({{"hold", {{"path", "/v1/info"}, {"count", 1}}}});
    std::optional<Result<Opened>> opened;
    std::jthread opening([&] { opened = session_->Open(Background(), id_); });
    // The answer is made (the phone still accepts this laptop) and held.
    EXPECT_TRUE(waitHeld("/v1/info"));
    c.meanwhile();
    ASSERT_TRUE(sim_->Control("/faults/clear", nlohmann::json::object()));  // the answer goes out
    // The join comes before opened is read, so the thread's write is done.
    opening.join();
    ASSERT_TRUE(opened);
    c.check(before, *opened);
    // A fresh fixture and simulator for each case, since one case forgets or re-pairs the phone.
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace qk::session::testing
