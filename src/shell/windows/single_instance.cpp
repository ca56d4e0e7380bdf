#include "shell/windows/single_instance.h"

#include <climits>
#include <utility>

#include "base/sha256.h"
#include "platform/sys_error.h"
#include "platform/win32/utf16.h"

namespace qk::shell {
namespace {

void closeAll(std::initializer_list<HANDLE> handles) {
  for (HANDLE h : handles) {
    if (h) ::CloseHandle(h);
  }
}

}  // namespace

std::wstring SingleInstance::ObjectName(std::wstring_view key) {
  // One name for every spelling of a folder: its full path, with Windows'
  // separators, no trailing one, in upper case.
  std::wstring path(key);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n > 0 && n < full.size()) path.assign(full.data(), n);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  if (!path.empty()) ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  // A path holds characters a name may not (a name's "\" is a namespace's
  // end): its hash stands for it.
  auto utf8 = platform::Utf8(path);
  const std::string hash = Sha256Hex(utf8 ? *utf8 : std::string()).substr(0, 32);
  return L"Local\\Quaylark-" + std::wstring(hash.begin(), hash.end());
}

Result<std::variant<SingleInstance, SingleInstance::Forwarded>> SingleInstance::Claim(std::wstring_view key,
                                                                                      SingleInstanceOptions opts) {
  const std::wstring name = ObjectName(key);
  HANDLE requests = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, (name + L"-requests").c_str());
  HANDLE answers = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, (name + L"-answers").c_str());
  if (!requests || !answers) {
    Error err = platform::LastSysErr("CreateSemaphoreW", "");
    closeAll({requests, answers});
    return Fail(err);
  }
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
  const DWORD created = ::GetLastError();
  if (!mutex) {
    Error err = platform::LastSysErr("CreateMutexW", "");
    closeAll({requests, answers});
    return Fail(err);
  }
  auto claimed = [&]() -> Result<std::variant<SingleInstance, Forwarded>> {
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop) {
      Error err = platform::LastSysErr("CreateEventW", "");
      ::ReleaseMutex(mutex);
      closeAll({mutex, requests, answers});
      return Fail(err);
    }
    return SingleInstance(mutex, requests, answers, stop);
  };
  if (created != ERROR_ALREADY_EXISTS) return claimed();

  // The running program may bring its window to the front: that is what
  // the person who started this one asked for.
  ::AllowSetForegroundWindow(ASFW_ANY);
  ::ReleaseSemaphore(requests, 1, nullptr);
  HANDLE waitFor[] = {answers, mutex};
  DWORD got = ::WaitForMultipleObjects(2, waitFor, FALSE, static_cast<DWORD>(opts.answerLimit.count()));
  if (got == WAIT_OBJECT_0) {
    closeAll({mutex, requests, answers});
    return Forwarded{};
  }
  if (got == WAIT_OBJECT_0 + 1 || got == WAIT_ABANDONED_0 + 1) {
    // The other program ended without answering: this one runs, and takes
    // back its request (another waiting start's request is as good: the
    // count is what matters, and it is answered once this one listens).
    ::WaitForSingleObject(requests, 0);
    return claimed();
  }
  Error err = got == WAIT_TIMEOUT ? Errorf("Quaylark is already running and does not answer")
                                  : platform::LastSysErr("WaitForMultipleObjects", "");
  closeAll({mutex, requests, answers});
  return Fail(err);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : owned_(std::exchange(other.owned_, nullptr)),
      requests_(std::exchange(other.requests_, nullptr)),
      answers_(std::exchange(other.answers_, nullptr)),
      stop_(std::exchange(other.stop_, nullptr)),
      listener_(std::move(other.listener_)) {}

SingleInstance::~SingleInstance() {
  if (stop_) ::SetEvent(stop_);
  if (listener_.joinable()) listener_.join();
  if (owned_) ::ReleaseMutex(owned_);
  closeAll({owned_, requests_, answers_, stop_});
}

void SingleInstance::Listen(std::function<bool()> onRequest) {
  listener_ = std::thread([requests = requests_, answers = answers_, stop = stop_, onRequest = std::move(onRequest)] {
    HANDLE waitFor[] = {stop, requests};
    while (::WaitForMultipleObjects(2, waitFor, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      if (!onRequest()) {
        // Ending: the request stays for whoever runs next.
        ::ReleaseSemaphore(requests, 1, nullptr);
        return;
      }
      ::ReleaseSemaphore(answers, 1, nullptr);
    }
  });
}

}  // namespace qk::shell
