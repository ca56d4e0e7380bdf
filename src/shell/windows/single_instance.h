// One running program per settings folder (so, by default, per user): a
// later start asks the running one to come forward and leaves, instead of
// failing on the settings folder's lock.
//
// Three named objects of the user's session, named after the folder: a mutex
// held by the running program for its whole life (the system lets go of it
// when that program ends, even by a crash), a count of requests to come
// forward, and a count of answers. A later start finds the mutex held, adds
// a request and waits for an answer, or for the mutex: a running program
// that is already ending answers no more, and the later start then takes its
// place once it has closed the settings folder.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>

#include "base/result.h"

namespace qk::shell {

struct SingleInstanceOptions {
  // How long a later start waits for the running program's answer or its
  // end; only a program that hangs is not heard from within it.
  std::chrono::milliseconds answerLimit = std::chrono::seconds(60);
};

class SingleInstance {
 public:
  // The running program was asked to come forward and answered.
  struct Forwarded {};

  // The names of key's objects in the user's session: key is a folder's
  // path, compared without regard to case as Windows does.
  static std::wstring ObjectName(std::wstring_view key);

  // This program, the only one for key, or the answer of the one that runs.
  // A SingleInstance must be destroyed on the thread that claimed it (the
  // system ties a mutex to its thread).
  static Result<std::variant<SingleInstance, Forwarded>> Claim(std::wstring_view key, SingleInstanceOptions opts = {});

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Hears later starts on a thread of its own: onRequest runs for each and
  // says whether this program came forward. Once it says no (the program is
  // ending), no later start is answered any more: each waits for this one to
  // end and then runs itself.
  void Listen(std::function<bool()> onRequest);

 private:
  SingleInstance(HANDLE owned, HANDLE requests, HANDLE answers, HANDLE stop)
      : owned_(owned), requests_(requests), answers_(answers), stop_(stop) {}

  HANDLE owned_ = nullptr;     // the mutex, held by the claiming thread
  HANDLE requests_ = nullptr;  // semaphores
  HANDLE answers_ = nullptr;
  HANDLE stop_ = nullptr;  // ends the listening thread
  std::thread listener_;
};

}  // namespace qk::shell
