#include "shell/web/server.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "app/thumb_endpoint.h"
#include "base/hex.h"
#include "platform/random.h"
#include "shell/assets.h"
#include "shell/web/guard.h"

namespace qk::web {

namespace {

// The request a worker is answering, for the handlers the library calls on
// that same worker.
thread_local Exchange* tExchange = nullptr;

// Replaces rather than adds, so a header the server sets for every answer is
// never sent twice.
void setHeader(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.headers.emplace(name, value);
}

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  setHeader(res, "Cache-Control", "no-store");
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void jsonAnswer(httplib::Response& res, int status, const app::Json& value) {
  res.status = status;
  setHeader(res, "Cache-Control", "no-store");
  // Texts from a phone may hold bytes that are not UTF-8; they go out
  // replaced instead of failing the whole answer.
  res.set_content(value.dump(-1, ' ', false, app::Json::error_handler_t::replace), "application/json");
}

void errorAnswer(httplib::Response& res, std::string_view text) { jsonAnswer(res, 400, app::Json{{"error", text}}); }

void serveFile(const shell::EmbeddedFile& f, httplib::Response& res) {
  res.status = 200;
  for (const auto& [name, value] : shell::UiFileHeaders(f)) setHeader(res, std::string(name), std::string(value));
  res.set_content(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size(), std::string(f.contentType));
}

void serveAnswer(app::HttpAnswer answer, httplib::Response& res) {
  res.status = answer.status;
  std::string type = "application/octet-stream";
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type")
      type = value;
    else
      setHeader(res, name, value);
  }
  if (!answer.stream) {
    res.set_content(answer.body, type);
    return;
  }
  std::shared_ptr<app::ByteStream> stream = std::move(answer.stream);
  res.set_chunked_content_provider(type, [stream](size_t, httplib::DataSink& sink) {
    std::array<char, 64 * 1024> buf;
    auto n = stream->Read(buf);
    // A failure ends the answer where it stands: the status is out already.
    if (!n) return false;
    if (*n == 0) {
      sink.done();
      return true;
    }
    return sink.write(buf.data(), *n);
  });
}

// The library's view of one request that the front has read whole: it reads
// the request from memory and writes the answer through the front.
class ExchangeStream final : public httplib::Stream {
 public:
  explicit ExchangeStream(Exchange& x) : x_(x), in_(x.Request()) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return !x_.Ctx().Done(); }
  ssize_t read(char* ptr, size_t size) override {
    size = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), size);
    in_.remove_prefix(size);
    return static_cast<ssize_t>(size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    return x_.Write(std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    std::string peer = x_.Peer();
    size_t colon = peer.rfind(':');
    ip = peer.substr(0, colon);
    port = colon == std::string::npos ? 0 : std::atoi(peer.c_str() + colon + 1);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  // The library never gets the socket itself: the front owns it.
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  Exchange& x_;
  std::string_view in_;
};

}  // namespace

// The library answers one request at a time from a stream the front gives;
// its own listener and workers are never used. Streamed answers go on only
// while it thinks itself listening, so it is told so until the server stops.
class Server::Router : public httplib::Server {
 public:
  Router() { svr_sock_ = 0; }
  void Close() { svr_sock_ = INVALID_SOCKET; }
  // Whether the connection may carry another request.
  bool Answer(Exchange& x) {
    ExchangeStream stream(x);
    bool closing = false;
    bool written = process_request(stream, false, closing, nullptr);
    return written && !closing;
  }
};

std::string NewToken() {
  std::array<uint8_t, 32> bytes{};
  platform::RandomBytes(bytes);
  return Hex(std::span<const uint8_t>(bytes));
}

Server::Server(ServerOptions opts, std::string token, std::string thumbToken, Handlers handlers)
    : opts_(std::move(opts)),
      token_(std::move(token)),
      thumbToken_(std::move(thumbToken)),
      handlers_(std::move(handlers)),
      hub_(opts_.events),
      router_(std::make_unique<Router>()),
      front_(
          [this] {
            FrontOptions f = opts_.front;
            f.workers = opts_.events.maxClients + opts_.spareThreads;
            return f;
          }(),
          [this](Exchange& x) { return answer(x); }) {}

Server::~Server() { Stop(); }

std::string Server::Link() const {
  return "http://" + opts_.address + ":" + std::to_string(Port()) + "/#token=" + token_ + "&thumbs=" + thumbToken_;
}

Result<void> Server::Start() {
  if (token_.empty() || thumbToken_.empty() || token_ == thumbToken_) {
    return Fail(NewError("the web shell needs two distinct secrets"));
  }
  QK_TRY(front_.Listen(opts_.address, opts_.port));
  route();
  return front_.Start();
}

void Server::Stop() {
  router_->Close();
  hub_.Close();
  front_.Stop();
}

bool Server::answer(Exchange& x) {
  tExchange = &x;
  bool keep = router_->Answer(x);
  tExchange = nullptr;
  return keep;
}

void Server::route() {
  auto guard = std::make_shared<GuardConfig>();
  guard->token = token_;
  guard->thumbToken = thumbToken_;
  guard->hosts.push_back(opts_.address + ":" + std::to_string(Port()));
  for (const auto& h : opts_.extraHosts) guard->hosts.push_back(h);

  router_->set_payload_max_length(opts_.front.limits.body);
  router_->set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}, {"X-Frame-Options", "DENY"}});

  router_->set_pre_routing_handler([guard](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host"), origin = req.get_header_value("Origin"),
                site = req.get_header_value("Sec-Fetch-Site"), auth = req.get_header_value("Authorization");
    RequestFacts facts{.method = req.method,
                       .path = req.path,
                       .builtFile = shell::FindUiFile(req.path) != nullptr,
                       .host = host,
                       .origin = origin,
                       .secFetchSite = site,
                       .authorization = auth};
    switch (Judge(*guard, facts)) {
      case Verdict::kInterface:
      case Verdict::kApi:
      case Verdict::kThumb:
        return httplib::Server::HandlerResponse::Unhandled;
      case Verdict::kForeignHost:
        refuse(res, 403, "unknown host");
        break;
      case Verdict::kCrossOrigin:
        refuse(res, 403, "cross-origin request refused");
        break;
      case Verdict::kNoToken:
      case Verdict::kBadToken:
        refuse(res, 401, "open the link that quaylark-web printed");
        break;
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  router_->Post(R"(/api/([A-Za-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Nothing reaches a method unless its name is known and the body is a
    // JSON array.
    const app::MethodTable* methods = handlers_.methods;
    auto it = methods ? methods->find(req.matches[1].str()) : app::MethodTable::const_iterator();
    if (!methods || it == methods->end()) return errorAnswer(res, app::ErrBadRequest.Text());
    app::Json args = app::Json::parse(req.body, nullptr, false);
    if (args.is_discarded() || !args.is_array()) return errorAnswer(res, app::ErrBadRequest.Text());
    auto result = it->second(args);
    if (!result) return errorAnswer(res, result.error().Text());
    jsonAnswer(res, 200, *result);
  });

  router_->Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<EventStream> stream = hub_.Subscribe();
    if (!stream) return refuse(res, 503, "too many event streams");
    setHeader(res, "Cache-Control", "no-store");
    auto ping = opts_.eventPing;
    auto first = std::make_shared<bool>(true);
    // A client that goes away frees its place at once, not at the next ping.
    std::shared_ptr<Registration> gone;
    if (tExchange) gone = std::make_shared<Registration>(tExchange->Ctx().OnDone([stream] { stream->End(); }));
    res.set_chunked_content_provider("text/event-stream", [stream, ping, first, gone](size_t, httplib::DataSink& sink) {
      if (*first) {
        // Tells the page at once that the stream is open.
        *first = false;
        static constexpr std::string_view kHello = ": connected\n\n";
        return sink.write(kHello.data(), kHello.size());
      }
      std::string text;
      switch (stream->Next(ping, text)) {
        case EventStream::Status::kData:
          return sink.write(text.data(), text.size());
        case EventStream::Status::kIdle: {
          static constexpr std::string_view kPing = ": ping\n\n";
          return sink.write(kPing.data(), kPing.size());
        }
        case EventStream::Status::kEnded:
          sink.done();
          return true;
      }
      return false;
    });
  });

  router_->Get(".*", [this, guard](const httplib::Request& req, httplib::Response& res) {
    if (const shell::EmbeddedFile* f = shell::FindUiFile(req.path)) return serveFile(*f, res);
    // The guard let only the built files and thumbnail paths through: what
    // follows the thumbnail secret goes to the endpoint as it was sent.
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view path = ThumbPathOf(*guard, target.substr(0, q));
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (path.empty() || !handlers_.thumbs || !tExchange) return serveAnswer(app::NotFoundAnswer(), res);
    serveAnswer(handlers_.thumbs(tExchange->Ctx(), path, query), res);
  });
}

}  // namespace qk::web
