#include "shell/web/server.h"

#include <httplib.h>

#include <array>

#include "app/thumb_endpoint.h"
#include "base/hex.h"
#include "platform/random.h"
#include "shell/assets.h"
#include "shell/web/guard.h"

namespace qk::web {

namespace {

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

}  // namespace

std::string NewToken() {
  std::array<uint8_t, 32> bytes{};
  platform::RandomBytes(bytes);
  return Hex(std::span<const uint8_t>(bytes));
}

Server::Server(ServerOptions opts, std::string token, Handlers handlers)
    : opts_(std::move(opts)),
      token_(std::move(token)),
      handlers_(std::move(handlers)),
      hub_(opts_.events),
      life_(WithCancel(Background())) {}

Server::~Server() { Stop(); }

std::string Server::Link() const {
  return "http://" + opts_.address + ":" + std::to_string(port_) + "/?token=" + token_;
}

Result<void> Server::Start() {
  if (token_.empty()) return Fail(NewError("the web shell needs a token"));
  http_ = std::make_unique<httplib::Server>();
  size_t threads = opts_.events.maxClients + opts_.spareThreads;
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_read_timeout(std::chrono::duration_cast<std::chrono::microseconds>(opts_.readTimeout));
  http_->set_write_timeout(std::chrono::duration_cast<std::chrono::microseconds>(opts_.writeTimeout));
  http_->set_payload_max_length(opts_.maxBody);
  // Streamed answers go out in several small writes; without this each
  // waits for the client's delayed acknowledgement.
  http_->set_tcp_nodelay(true);
  http_->set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}, {"X-Frame-Options", "DENY"}});
#ifdef _WIN32
  // The library's Windows default allows SO_REUSEADDR, with which another
  // program could bind the same port and be handed requests that carry the
  // token: the port is bound for this program alone.
  http_->set_socket_options([](socket_t sock) {
    BOOL yes = TRUE;
    ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  });
#endif

  if (opts_.port == 0) {
    port_ = http_->bind_to_any_port(opts_.address);
    if (port_ <= 0) return Fail(Errorf("cannot listen on {}: no free port", opts_.address));
  } else {
    if (!http_->bind_to_port(opts_.address, opts_.port)) {
      return Fail(Errorf("cannot listen on {}:{} (in use?)", opts_.address, opts_.port));
    }
    port_ = opts_.port;
  }
  route();
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop before the loop runs would be missed, so Start returns only once
  // the server is serving.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Server::Stop() {
  life_.second();
  hub_.Close();
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void Server::route() {
  auto guard = std::make_shared<GuardConfig>();
  guard->token = token_;
  guard->hosts.push_back(opts_.address + ":" + std::to_string(port_));
  for (const auto& h : opts_.extraHosts) guard->hosts.push_back(h);
  guard->cookieName = "quaylark_" + std::to_string(port_);

  http_->set_pre_routing_handler([guard](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host"), origin = req.get_header_value("Origin"),
                site = req.get_header_value("Sec-Fetch-Site"), cookie = req.get_header_value("Cookie"),
                auth = req.get_header_value("Authorization"), query = req.get_param_value("token");
    RequestFacts facts{.method = req.method,
                       .path = req.path,
                       .queryToken = query,
                       .host = host,
                       .origin = origin,
                       .secFetchSite = site,
                       .cookie = cookie,
                       .authorization = auth};
    switch (Judge(*guard, facts)) {
      case Verdict::kPass:
        return httplib::Server::HandlerResponse::Unhandled;
      case Verdict::kSetCookie:
        res.status = 303;
        setHeader(res, "Location", "/");
        setHeader(res, "Set-Cookie", SessionCookie(*guard));
        setHeader(res, "Cache-Control", "no-store");
        break;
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

  http_->Post(R"(/api/([A-Za-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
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

  http_->Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<EventStream> stream = hub_.Subscribe();
    if (!stream) return refuse(res, 503, "too many event streams");
    setHeader(res, "Cache-Control", "no-store");
    auto ping = opts_.eventPing;
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider("text/event-stream", [stream, ping, first](size_t, httplib::DataSink& sink) {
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

  http_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (const shell::EmbeddedFile* f = shell::FindUiFile(req.path)) return serveFile(*f, res);
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (!handlers_.thumbs) return serveAnswer(app::NotFoundAnswer(), res);
    serveAnswer(handlers_.thumbs(life_.first, path, query), res);
  });
}

}  // namespace qk::web
