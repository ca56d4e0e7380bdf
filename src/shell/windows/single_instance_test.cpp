#include "shell/windows/single_instance.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace qk::shell {
namespace {

TEST(SingleInstanceName, OneNamePerFolderWhateverItsSpelling) {
  const std::wstring name = SingleInstance::ObjectName(L"C:\\Users\\Ann\\AppData\\Roaming\\Quaylark");
  EXPECT_TRUE(name.starts_with(L"Local\\Quaylark-")) << name.size();
  EXPECT_EQ(name.find(L'\\', 6), std::wstring::npos);  // one namespace, no path in the name
  for (const wchar_t* same : {L"c:\\users\\ann\\appdata\\roaming\\quaylark", L"C:/Users/Ann/AppData/Roaming/Quaylark/",
                              L"C:\\Users\\Ann\\AppData\\Roaming\\Other\\..\\Quaylark\\"}) {
    EXPECT_EQ(SingleInstance::ObjectName(same), name) << std::wstring(same).size();
  }
  for (const wchar_t* other :
       {L"C:\\Users\\Ann\\AppData\\Roaming\\Quaylark2", L"C:\\Users\\Bob\\AppData\\Roaming\\Quaylark"}) {
    EXPECT_NE(SingleInstance::ObjectName(other), name);
  }
}

// A folder of this test's own, so that runs at once do not meet.
std::wstring testKey(const char* what) {
  return L"C:\\qk-single-instance-test\\" + std::to_wstring(::GetCurrentProcessId()) + L"\\" +
         std::wstring(what, what + strlen(what));
}

bool isForwarded(const Result<std::variant<SingleInstance, SingleInstance::Forwarded>>& claim) {
  return claim && std::holds_alternative<SingleInstance::Forwarded>(*claim);
}

TEST(SingleInstance, ALaterStartIsAnsweredUntilTheFirstEndsThenTakesItsPlace) {
  const std::wstring key = testKey("road");
  auto claimed = SingleInstance::Claim(key);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  ASSERT_TRUE(std::holds_alternative<SingleInstance>(*claimed));
  auto first = std::make_unique<SingleInstance>(std::move(std::get<SingleInstance>(*claimed)));
  std::atomic<int> asked = 0;
  std::atomic<bool> ending = false;
  first->Listen([&] {
    ++asked;
    return !ending.load();
  });

  // A later start (the system ties each claim to its thread) is answered.
  EXPECT_TRUE(isForwarded(std::async(std::launch::async, [&] { return SingleInstance::Claim(key); }).get()));
  EXPECT_EQ(asked, 1);

  // Once the first is ending, a later start waits for it and then runs; it
  // answers the next one in turn, so the refused request was not lost.
  ending = true;
  std::promise<bool> running, answered;
  std::promise<void> done;
  std::thread later([&] {
    auto claim = SingleInstance::Claim(key);
    running.set_value(claim && std::holds_alternative<SingleInstance>(*claim));
    if (!claim || !std::holds_alternative<SingleInstance>(*claim)) return;
    auto& instance = std::get<SingleInstance>(*claim);
    instance.Listen([&] {
      answered.set_value(true);
      return true;
    });
    done.get_future().wait();
  });
  // The first heard it and said no.
  for (auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       asked < 2 && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(asked, 2);
  first.reset();
  EXPECT_TRUE(running.get_future().get());
  EXPECT_TRUE(isForwarded(SingleInstance::Claim(key)));
  EXPECT_TRUE(answered.get_future().get());
  done.set_value();
  later.join();
}

TEST(SingleInstance, ALaterStartGivesUpOnAFirstThatNeverAnswers) {
  const std::wstring key = testKey("silent");
  auto first = SingleInstance::Claim(key);
  ASSERT_TRUE(first && std::holds_alternative<SingleInstance>(*first));
  // Not listening: the request is never answered.
  auto later = std::async(std::launch::async, [&] {
                 return SingleInstance::Claim(key, {.answerLimit = std::chrono::milliseconds(200)});
               }).get();
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().Text().find("does not answer"), std::string::npos) << later.error().Text();
}

}  // namespace
}  // namespace qk::shell
