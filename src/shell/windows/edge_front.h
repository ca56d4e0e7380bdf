// The Windows front of the web shell: the page in an application window of
// the system's Edge, the default browser when Edge is missing, the system's
// folder dialog, and the console's close or Ctrl+C as the end.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "shell/web/run.h"

namespace qk::shell {

struct EdgeFrontOptions {
  int width = 1180;
  int height = 760;
};

class EdgeFront : public web::Front {
 public:
  explicit EdgeFront(EdgeFrontOptions opts = {});
  ~EdgeFront() override;

  Result<void> Show(const std::string& link) override;
  void WaitForEnd() override;
  Result<std::string> ChooseFolder(const Context& ctx, const std::string& start) override;

  // Ends WaitForEnd; the console handler calls it.
  void End();

 private:
  EdgeFrontOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace qk::shell
