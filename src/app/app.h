// The App: the one object whose methods the user interface calls, whatever
// shell serves it. At start-up it opens the settings store and makes the
// Session; every method checks that both exist and forwards to the session;
// at shutdown it closes both. Results go out as JSON, failures as the error's
// text, which for a session error is its code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_answer.h"
#include "app/method_table.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/open_file.h"
#include "session/records.h"
#include "session/session.h"
#include "store/store.h"

namespace qk::app {

// What the App needs of the shell that serves it.
struct ShellHooks {
  // Sends one event to the page: its name and its payload as a JSON text.
  // Called from the session's threads, maybe with the session's lock held,
  // so it must only hand the event on.
  std::function<void(std::string_view name, const std::string& json)> emit{};
  // The shell's folder dialog, opening in start (which may be empty): the
  // chosen folder, the empty text when the user cancelled, or its failure.
  std::function<Result<std::string>(const Context& ctx, const std::string& start)> chooseFolder{};
  // The shell's own way to hand a checked picture or video to the desktop's
  // viewer; when unset, the launcher of AppOptions.opener is started.
  std::function<Result<void>(const std::string& path)> openFile{};
  // The shell's way to show a copied file in its folder (the file manager,
  // with the file selected); when unset, the folder is opened with the
  // launcher of AppOptions.opener.
  std::function<Result<void>(const std::string& path)> showFile{};
};

struct AppOptions {
  // The settings folder; empty: the user's own (store::DefaultDir).
  std::string settingsDir{};
  session::Options session{};
  platform::OpenFileOptions opener{};
  // A thumbnail the page asks for: its whole answer within thumbLimit, and
  // no wait for the phone longer than thumbStall (its headers, then each
  // read). A phone whose app was suspended thus holds one of its few
  // connections only that long, and the transfer, listing and deletion
  // behind it go on. The request's own context also ends it, when the page
  // abandons it.
  std::chrono::milliseconds thumbLimit = std::chrono::seconds(30);
  std::chrono::milliseconds thumbStall = std::chrono::seconds(10);
  // Replaces the session's search for phones when set. The search reaches
  // the network's multicast group and gateways, so tests outside a network
  // namespace must give one.
  std::function<std::vector<discovery::Candidate>(const Context&)> find{};
};

class App {
 public:
  explicit App(ShellHooks hooks, AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's hooks. startup must end before the first method call;
  // shutdown runs once, after the last.
  void startup(const Context& ctx);
  void shutdown(const Context& ctx);

  // Why the store did not open; none when ready. Every method then fails
  // with "disk", this as its detail.
  const std::optional<Error>& StartupError() const { return err_; }

  // Every bound method by name, each taking the JSON array of its arguments.
  // Arguments of the wrong number or type fail with "bad_request" before
  // anything is called.
  const MethodTable& Methods() const { return methods_; }

  // Whether a transfer or a deletion runs now; false when not ready. For a
  // shell that keeps the laptop awake meanwhile.
  bool Busy();

  // The thumbnail endpoint, for every request no built file answers. ctx
  // is the request's own: it ends when the requester goes away.
  HttpAnswer thumbs(const Context& ctx, std::string_view path, std::string_view query);

  // ---- the bound methods, in the user interface's words ----
  Result<std::vector<session::Phone>> Phones();
  Result<std::string> ChooseFolder(const std::string& id, const std::string& current);
  Result<void> SetAutoDelete(const std::string& id, bool on);
  Result<void> Forget(const std::string& id);
  Result<std::vector<session::Phone>> Discover();
  Result<session::Phone> AddAddress(const std::string& text);
  Result<session::Phone> Pair(const std::string& key, const std::string& code);
  Result<session::Opened> Open(const std::string& id);
  Result<std::vector<session::Item>> ListAssets(const std::string& id);
  Result<session::Summary> Summary(const std::string& id);
  Result<session::Phone> SetKeep(const std::string& id, int months, const std::string& since);
  Result<void> OpenPhoto(const std::string& id, const std::string& asset);
  Result<void> ShowPhoto(const std::string& id, const std::string& asset);
  Result<void> Start(const std::string& id, const std::vector<std::string>& assets);
  Result<void> Pause();
  Result<void> Resume();
  Result<std::optional<session::Progress>> Progress();
  // What was deleted, also when the deletion stopped part-way (the result's
  // error then says why the rest was not); a failure only when nothing was.
  Result<session::DeleteResult> Delete(const std::string& id, const std::vector<std::string>& assets);
  // Stops the phone's deletion while it reads its copies back; see Session::StopDelete.
  Result<void> StopDelete(const std::string& id);

 private:
  // The session, or "disk" with the start-up failure when there is none.
  Result<session::Session*> ready();
  // Hands a copied file to the desktop's viewer, if it is a picture or video.
  Result<void> openFile(const std::string& path);

  ShellHooks hooks_;
  AppOptions opts_;
  MethodTable methods_;

  // Written only by startup, read only afterwards.
  Context ctx_ = Background();
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<session::Session> session_;
  std::optional<Error> err_ = NewError("the application has not started");
  bool shutDown_ = false;
};

}  // namespace qk::app
