// Test fixture: a session over a fresh store, a destination folder and a phone
// simulator on loopback that the session finds through an injected search.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/json.h"
#include "session/session.h"
#include "store/store.h"
#include "support/sim_test.h"

namespace qk::session::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kSimCode;
using test::Sim;

inline std::string CodeText(const qk::Error& err) { return err.Text(); }

class SessionTest : public test::SimTest {
 protected:
  void SetUp() override {
    auto st = sandbox_.OpenStore();
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::move(*st);
  }

  // Leaves no settings behind, so a table test may TearDown and SetUp again
  // for a fresh store.
  void TearDown() override {
    session_.reset();
    if (store_) (void)store_->Close();
    store_.reset();
    sim_.reset();
    fs::remove_all(sandbox_.SettingsDir());
  }

  // The session; the search finds whatever phones found_ holds.
  void makeSession(Options opts = {}) {
    opts.client.callLimit = 10s;
    session_ = Session::New(
        *store_, "test laptop",
        [this](std::string_view name, const Event& ev) {
          std::function<void(std::string_view, const Event&)> told;
          {
            std::lock_guard lock(mu_);
            events_.emplace_back(std::string(name), ev);
            cv_.notify_all();
            told = onEvent_;
          }
          if (told) told(name, ev);
        },
        std::move(opts));
    session_->Find = [this](const Context&) {
      std::lock_guard lock(mu_);
      return found_;
    };
  }

  // Finds, pairs, sets the destination, opens and lists the simulator.
  void pairOpenList() {
    auto added = session_->AddAddress(Background(), sim_->Addr());
    ASSERT_TRUE(added) << added.error().Text();
    auto paired = session_->Pair(Background(), added->key, kSimCode);
    ASSERT_TRUE(paired) << paired.error().Text();
    id_ = paired->id;
    ASSERT_TRUE(session_->SetDestination(id_, dest_.string()));
    auto opened = session_->Open(Background(), id_);
    ASSERT_TRUE(opened) << opened.error().Text();
    ASSERT_NO_FATAL_FAILURE(list());
  }

  void list() {
    auto listed = session_->Library(Background(), id_);
    ASSERT_TRUE(listed) << listed.error().Text();
    items_ = *listed;
  }

  std::vector<std::string> itemIds(size_t from, size_t to) const {
    std::vector<std::string> out;
    for (size_t i = from; i < to && i < items_.size(); ++i) out.push_back(items_[i].id);
    return out;
  }

  const Item* findItem(const std::vector<Item>& items, std::string_view id) const {
    for (const auto& i : items) {
      if (i.id == id) return &i;
    }
    return nullptr;
  }

  // Waits (generously) until pred holds over the events; false when it never does.
  bool waitEvents(const std::function<bool(const std::vector<std::pair<std::string, Event>>&)>& pred,
                  std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }

  // Waits until the job's last event shows it has ended (not running).
  std::optional<Progress> waitJobEnd(std::chrono::seconds limit = 60s) {
    std::optional<Progress> last;
    bool ended = waitEvents(
        [&](const auto& evs) {
          for (auto it = evs.rbegin(); it != evs.rend(); ++it) {
            if (it->first != "transfer") continue;
            const auto& p = std::get<Progress>(it->second);
            if (p.state == JobState::kRunning) return false;
            last = p;
            return true;
          }
          return false;
        },
        limit);
    return ended ? last : std::nullopt;
  }

  // The events so far whose payload is a T ("transfer", "delete", "checking"), in order.
  template <typename T>
  std::vector<T> eventsOf() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& event : events_) {
      if (const T* e = std::get_if<T>(&event.second)) out.push_back(*e);
    }
    return out;
  }
  std::vector<Progress> transferEvents() { return eventsOf<Progress>(); }
  std::vector<DeleteEvent> deleteEvents() { return eventsOf<DeleteEvent>(); }
  std::vector<CheckingEvent> checkingEvents() { return eventsOf<CheckingEvent>(); }
  void clearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // Waits (generously) until the phone holds an answer to a request for
  // path (a "hold" fault); false when it never does.
  bool waitHeld(std::string_view path) {
    for (int i = 0; i < 6000; ++i) {
      auto seen = sim_->Seen();
      if (!seen) return false;
      for (const auto& r : (*seen)["requests"]) {
        if (r["path"] == path && r.value("stalled", false)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The simulator's requests whose path contains part.
  size_t requests(std::string_view part) {
    auto seen = sim_->Seen();
    if (!seen) {
      ADD_FAILURE() << seen.error().Text();
      return 0;
    }
    size_t n = 0;
    for (const auto& r : (*seen)["requests"]) {
      if (r["path"].get<std::string>().find(part) != std::string::npos) ++n;
    }
    return n;
  }

  // Every file below dest_ except partial files.
  size_t copiedFiles() {
    size_t n = 0;
    if (!fs::exists(dest_)) return 0;
    for (auto it = fs::recursive_directory_iterator(dest_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".quaylark-partial") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  fs::path root_{sandbox_.Root()}, dest_{sandbox_.Dir("dest")};
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Session> session_;
  std::string id_;
  std::vector<Item> items_;

  // Tells hook of each event from now on, after it is recorded, on the
  // emitting thread; an empty hook tells none.
  void onEvent(std::function<void(std::string_view, const Event&)> hook) {
    std::lock_guard lock(mu_);
    onEvent_ = std::move(hook);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Event>> events_;
  std::function<void(std::string_view, const Event&)> onEvent_;
  std::vector<discovery::Candidate> found_;
};

}  // namespace qk::session::testing
