/*
 * Adapts the session to the shell. The constructor maps each method name to a bound member.
 * startup opens the settings folder's store exclusively and builds a session that sends its events
 * as JSON through the shell's emit hook. Until that session exists, every method fails with the
 * startup error through ready. Thumbnail HTTP requests go through thumbs, which gives the endpoint
 * a source that opens the session's thumbnail under an overall time limit and a stall limit on
 * each wait. Destruction shuts down first, then drops the session before the store.
 */
#include "app/app.h"

#include "app/internal/bind.h"
#include "app/media_file.h"
#include "app/thumb_endpoint.h"
#include "platform/folders.h"
#include "platform/host.h"
#include "platform/path.h"
#include "session/error.h"
#include "session/json.h"

namespace qk::app {

namespace {

using session::Code;

// The cancel cause of a stall, so a request cut off by the stall timer fails with this text.
const Error ErrThumbStalled = NewError("the phone sent nothing of the thumbnail for too long");

// Runs one wait of a thumbnail request; when it lasts longer than limit, the
// request is cancelled, which ends the wait.
template <class F>
auto withinStall(const Canceler& request, std::chrono::milliseconds limit, F&& wait) {
  // The timer comes from Background and not from the request, so it affects the request only
  // through the registration below; with a 5 s limit, a 7 s wait is cancelled at 5 s.
  auto [timer, stop] = WithTimeout(Background(), limit);
  Registration stalled = timer.OnDone([request] { request.Cancel(ErrThumbStalled); });
  auto result = wait();
  // The registration is stopped before stop() ends the timer, so ending the timer cannot cancel a
  // wait that already finished.
  stalled.Stop();
  stop();
  return result;
}

// The session's thumbnail as the endpoint reads it, each read under the
// stall limit. Its end (or its destruction) ends the request's contexts.
class ThumbStream : public ByteStream {
 public:
  // request cancels the request's context with a cause; deadline releases its overall time limit.
  ThumbStream(session::Thumbnail t, Canceler request, Canceler deadline, std::chrono::milliseconds stall)
      : thumb_(std::move(t)), request_(std::move(request)), deadline_(std::move(deadline)), stall_(stall) {}
  // The thumbnail is closed before the request and its deadline are released.
  ~ThumbStream() override {
    thumb_.Close();
    request_();
    deadline_();
  }
  // Each read gets a fresh stall window, so a slow but steady thumbnail continues; only one read
  // waiting longer than stall_ is cut off.
  Result<size_t> Read(std::span<char> buf) override {
    return withinStall(request_, stall_, [&] { return thumb_.Read(buf); });
  }

 private:
  session::Thumbnail thumb_;
  Canceler request_, deadline_;
  std::chrono::milliseconds stall_;
};

}  // namespace

// These names are what the shell calls; Bind adapts each member to that call.
App::App(ShellHooks hooks, AppOptions opts) : hooks_(std::move(hooks)), opts_(std::move(opts)) {
  using internal::Bind;
  methods_ = {
      {"Phones", Bind(*this, &App::Phones)},
      {"ChooseFolder", Bind(*this, &App::ChooseFolder)},
      {"SetAutoDelete", Bind(*this, &App::SetAutoDelete)},
      {"Forget", Bind(*this, &App::Forget)},
      {"Discover", Bind(*this, &App::Discover)},
      {"AddAddress", Bind(*this, &App::AddAddress)},
      {"Pair", Bind(*this, &App::Pair)},
      {"Open", Bind(*this, &App::Open)},
      {"ListAssets", Bind(*this, &App::ListAssets)},
      {"Summary", Bind(*this, &App::Summary)},
      {"SetKeep", Bind(*this, &App::SetKeep)},
      {"OpenPhoto", Bind(*this, &App::OpenPhoto)},
      {"ShowPhoto", Bind(*this, &App::ShowPhoto)},
      {"Start", Bind(*this, &App::Start)},
      {"Pause", Bind(*this, &App::Pause)},
      {"Resume", Bind(*this, &App::Resume)},
      {"Progress", Bind(*this, &App::Progress)},
      {"Delete", Bind(*this, &App::Delete)},
      {"StopDelete", Bind(*this, &App::StopDelete)},
  };
}

App::~App() {
  shutdown(ctx_);
  // The session's tasks use the store: the session goes first.
  session_.reset();
  store_.reset();
}

// On failure, err_ keeps the cause and session_ stays null, so ready fails later calls with kDisk.
void App::startup(const Context& ctx) {
  ctx_ = ctx;
  std::string dir = opts_.settingsDir;
  if (dir.empty()) {
    auto d = store::DefaultDir();
    if (!d) {
      err_ = d.error();
      return;
    }
    dir = *d;
  }
  // Exclusive: a second program on the same folder would rewrite the files
  // this one keeps in memory.
  auto s = store::Store::Open(dir, {.exclusive = true});
  if (!s) {
    err_ = s.error();
    return;
  }
  store_ = std::move(*s);
  // A missing host name becomes an empty string.
  std::string host = platform::HostName().value_or("");
  // Events are dropped when the shell gave no emit hook.
  auto emit = [sink = hooks_.emit](std::string_view name, const session::Event& payload) {
    if (!sink) return;
    // Texts from a phone may hold bytes that are not UTF-8; they go out replaced.
    sink(name, session::ToJSON(payload).dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  session_ = session::Session::New(*store_, std::move(host), std::move(emit), opts_.session);
  if (opts_.find) session_->Find = opts_.find;
  // Clears the error of an earlier startup that failed.
  err_.reset();
}

void App::shutdown(const Context&) {
  // The flag makes the close run once, whether the shell calls shutdown or the destructor does.
  if (shutDown_) return;
  shutDown_ = true;
  if (session_) session_->Close();
  if (store_) (void)store_->Close();
}

bool App::Busy() { return session_ && session_->Busy(); }

// The pointer stays owned by session_; callers must not keep it past the App.
Result<session::Session*> App::ready() {
  if (!session_) return Fail(session::Err(Code::kDisk, err_));
  return session_.get();
}

HttpAnswer App::thumbs(const Context& ctx, std::string_view path, std::string_view query) {
  // Without a session the endpoint gets no source, and ThumbAnswer alone decides the reply.
  if (!session_) return ThumbAnswer(ctx, path, query, nullptr);
  ThumbSource source = [s = session_.get(), limit = opts_.thumbLimit, stall = opts_.thumbStall](
                           const Context& c, const std::string& device, const std::string& asset,
                           int64_t px) -> Result<std::unique_ptr<ByteStream>> {
    // limit bounds the whole request including every later read, while stall bounds each single
    // wait.
    auto [limited, deadline] = WithTimeout(c, limit);
    auto [request, cancel] = WithCancelCause(limited);
    auto t = withinStall(cancel, stall, [&] { return s->Thumb(request, device, asset, px); });
    // Both contexts are released here because no stream will own them.
    if (!t) {
      cancel();
      deadline();
      return Fail(t.error());
    }
    // On success the stream owns the cancel and the deadline and releases them when it is
    // destroyed.
    return std::make_unique<ThumbStream>(std::move(*t), cancel, deadline, stall);
  };
  return ThumbAnswer(ctx, path, query, &source);
}

Result<std::vector<session::Phone>> App::Phones() { return QK_TRY(ready())->Phones(); }

Result<std::string> App::ChooseFolder(const std::string& id, const std::string& current) {
  session::Session* s = QK_TRY(ready());
  std::string start = current;
  if (start.empty()) {
    // The Pictures folder as the desktop names it, which may be translated.
    if (auto pictures = platform::PicturesDir()) start = *pictures;
  }
  if (!hooks_.chooseFolder) return Fail(NewError("this window has no folder dialog"));
  std::string choice = QK_TRY(hooks_.chooseFolder(ctx_, start));
  // An empty choice returns an empty string and leaves the destination untouched.
  if (choice.empty()) return std::string();  // cancelled: the destination stays
  QK_TRY(s->SetDestination(id, choice));
  return choice;
}

Result<void> App::SetAutoDelete(const std::string& id, bool on) { return QK_TRY(ready())->SetAutoDelete(id, on); }

Result<void> App::Forget(const std::string& id) { return QK_TRY(ready())->Forget(id); }

Result<std::vector<session::Phone>> App::Discover() { return QK_TRY(ready())->Discover(ctx_); }

Result<session::Phone> App::AddAddress(const std::string& text) { return QK_TRY(ready())->AddAddress(ctx_, text); }

Result<session::Phone> App::Pair(const std::string& key, const std::string& code) {
  return QK_TRY(ready())->Pair(ctx_, key, code);
}

Result<session::Opened> App::Open(const std::string& id) { return QK_TRY(ready())->Open(ctx_, id); }

Result<std::vector<session::Item>> App::ListAssets(const std::string& id) { return QK_TRY(ready())->Library(ctx_, id); }

Result<session::Summary> App::Summary(const std::string& id) { return QK_TRY(ready())->Summary(id); }

Result<session::Phone> App::SetKeep(const std::string& id, int months, const std::string& since) {
  session::Session* s = QK_TRY(ready());
  QK_TRY(s->SetKeep(id, months, since));
  // The updated phone is found again in Phones; if it is missing, the call fails with
  // kUnknownPhone.
  for (session::Phone& p : s->Phones()) {
    if (p.id == id) return std::move(p);
  }
  return Fail(session::Err(Code::kUnknownPhone));
}

Result<void> App::OpenPhoto(const std::string& id, const std::string& asset) {
  session::Session* s = QK_TRY(ready());
  std::string path = QK_TRY(s->PhotoFile(id, asset));
  auto opened = openFile(path);
  // Any failure to check or open the file is reported as kNotFound.
  if (!opened) return Fail(session::Err(Code::kNotFound, opened.error()));
  return {};
}

Result<void> App::ShowPhoto(const std::string& id, const std::string& asset) {
  session::Session* s = QK_TRY(ready());
  std::string path = QK_TRY(s->PhotoFile(id, asset));
  // Showing a file runs nothing of it, so any kind of copy may be shown.
  auto shown =
      hooks_.showFile ? hooks_.showFile(path) : platform::OpenWithDefaultApp(platform::ParentDir(path), opts_.opener);
  if (!shown) return Fail(session::Err(Code::kNotFound, Errorf("the folder was not shown ({})", Wrap(shown.error()))));
  return {};
}

Result<void> App::openFile(const std::string& path) {
  // The file must pass the media check before any app is asked to open it.
  QK_TRY(CheckMediaFile(path));
  auto started = hooks_.openFile ? hooks_.openFile(path) : platform::OpenWithDefaultApp(path, opts_.opener);
  if (!started) return Fail(Errorf("no app opened the photo ({})", Wrap(started.error())));
  return {};
}

Result<void> App::Start(const std::string& id, const std::vector<std::string>& assets) {
  return QK_TRY(ready())->Start(id, assets);
}

Result<void> App::Pause() { return QK_TRY(ready())->Pause(); }

Result<void> App::Resume() { return QK_TRY(ready())->Resume(); }

Result<std::optional<session::Progress>> App::Progress() { return QK_TRY(ready())->Progress(); }

Result<session::DeleteResult> App::Delete(const std::string& id, const std::vector<std::string>& assets) {
  session::DeleteOutcome out = QK_TRY(ready())->Delete(ctx_, id, assets);
  // A deletion that failed after the phone had deleted some is no plain
  // failure: its result tells what is gone, its error why the rest is not.
  const bool some = out.result.deleted && !out.result.deleted->empty();
  // With 10 assets, an error after the phone deleted 4 returns a result listing those 4; the same
  // error with none deleted is a failure.
  if (out.err && !some) return Fail(*out.err);
  return std::move(out.result);
}

Result<void> App::StopDelete(const std::string& id) {
  // Only a failing ready reaches the caller; StopDelete itself returns nothing.
  QK_TRY(ready())->StopDelete(id);
  return {};
}

}  // namespace qk::app
