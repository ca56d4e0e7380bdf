// Busy, which a desktop shell keeps the laptop awake by: from a job's start
// until its automatic deletion ends, and while a Delete call waits for the
// phone. Each phone answer that matters is held until the check is made.
#include "support/session_fixture.h"

namespace qk::session::testing {
namespace {

class BusyTest : public SessionTest {
 protected:
  void hold(const char* path) { ASSERT_TRUE(sim_->Control("/faults", nlohmann::json{{"hold", {{"path", path}}}})); }
  void letGo() { ASSERT_TRUE(sim_->Control("/faults", nlohmann::json{{"hold", false}})); }
};

TEST_F(BusyTest, FromAJobsStartUntilItsAutomaticDeletionEnds) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "3", "--seed", "1"}));
  makeSession();
  ASSERT_NO_FATAL_FAILURE(pairOpenList());
  EXPECT_FALSE(session_->Busy());
  ASSERT_TRUE(session_->SetAutoDelete(id_, true));
  ASSERT_NO_FATAL_FAILURE(hold("/v1/delete"));

  ASSERT_TRUE(session_->Start(id_, itemIds(0, 3)));
  EXPECT_TRUE(session_->Busy());
  // Whoever hears the job's last event finds the deletion that follows it
  // already counted.
  auto end = waitJobEnd();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->state, JobState::kVerified);
  EXPECT_TRUE(session_->Busy());
  ASSERT_TRUE(waitHeld("/v1/delete"));
  EXPECT_TRUE(session_->Busy());
  ASSERT_NO_FATAL_FAILURE(letGo());
  ASSERT_TRUE(waitEvents([](const auto& evs) {
    for (const auto& [name, ev] : evs) {
      if (name == "delete") return true;
    }
    return false;
  }));
  // Whoever hears the "delete" event finds it over.
  EXPECT_FALSE(session_->Busy());
  EXPECT_EQ(deleteEvents().at(0).result.deleted->size(), 3u);
}

TEST_F(BusyTest, WhileADeleteCallWaitsForThePhone) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "3", "--seed", "1"}));
  makeSession();
  ASSERT_NO_FATAL_FAILURE(pairOpenList());
  ASSERT_TRUE(session_->Start(id_, itemIds(0, 1)));
  ASSERT_TRUE(waitJobEnd());
  EXPECT_FALSE(session_->Busy()) << "no automatic deletion: it is off";

  ASSERT_NO_FATAL_FAILURE(hold("/v1/delete"));
  std::jthread deleting([&] {
    auto out = session_->Delete(Background(), id_, itemIds(0, 1));
    EXPECT_FALSE(out.err) << out.err->Text();
  });
  ASSERT_TRUE(waitHeld("/v1/delete"));
  EXPECT_TRUE(session_->Busy());
  ASSERT_NO_FATAL_FAILURE(letGo());
  deleting.join();
  EXPECT_FALSE(session_->Busy());
}

TEST_F(BusyTest, StopDeleteEndsTheCheckButNotARequestThePhoneHolds) {
  ASSERT_NO_FATAL_FAILURE(startSim({"--sample", "3", "--seed", "1"}));
  makeSession();
  ASSERT_NO_FATAL_FAILURE(pairOpenList());
  ASSERT_TRUE(session_->Start(id_, itemIds(0, 3)));
  ASSERT_TRUE(waitJobEnd());

  // Stopped as the check of the copies starts: the phone is asked nothing.
  onEvent([this](std::string_view name, const Event& ev) {
    if (name == "checking" && std::get<CheckingEvent>(ev).checked == 0) session_->StopDelete(id_);
  });
  auto stopped = session_->Delete(Background(), id_, itemIds(0, 3));
  onEvent(nullptr);
  ASSERT_TRUE(stopped.err);
  EXPECT_EQ(Session::CodeOf(*stopped.err), Code::kCancelled);
  EXPECT_EQ(requests("/v1/delete"), 0u);
  EXPECT_FALSE(session_->Busy());

  // Stopped while the phone's user is being asked: what the phone then does is
  // still heard and recorded.
  ASSERT_NO_FATAL_FAILURE(hold("/v1/delete"));
  DeleteOutcome out;
  std::jthread deleting([&] { out = session_->Delete(Background(), id_, itemIds(0, 3)); });
  ASSERT_TRUE(waitHeld("/v1/delete"));
  session_->StopDelete(id_);
  ASSERT_NO_FATAL_FAILURE(letGo());
  deleting.join();
  ASSERT_FALSE(out.err) << out.err->Text();
  ASSERT_TRUE(out.result.deleted);
  EXPECT_EQ(out.result.deleted->size(), 3u);
  for (const auto& asset : itemIds(0, 3)) EXPECT_TRUE(store_->GoneFrom(id_, asset)) << asset;
}

}  // namespace
}  // namespace qk::session::testing
