// A TCP relay for benchmarks that holds every byte coming back from the
// server for a fixed time before passing it on: the round trip of a distant
// phone, for kernels without netem. Requests go through at once, so each
// request-and-answer pays the delay once, and a pipe kept full still moves
// bytes at the server's rate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qk::bench {

class DelayProxy {
 public:
  // Listens on 127.0.0.1 (a free port) and relays each connection to
  // host:port, answers held back by delay.
  DelayProxy(std::string host, int port, std::chrono::milliseconds delay)
      : host_(std::move(host)), port_(port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    localPort_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~DelayProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto& t : relays_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(localPort_); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
  };

  void acceptLoop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (stop_) {
        ::close(client);
        return;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds_.push_back(client);
      fds_.push_back(server);
      relays_.emplace_back([client, server] { pump(client, server); });
      relays_.emplace_back([this, client, server] { delayed(server, client); });
    }
  }

  // Client to server, at once; ends both directions when either side closes.
  static void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  // Server to client, each chunk held until delay_ after it arrived.
  void delayed(int from, int to) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> queue;
    bool ended = false;
    std::thread writer([&] {
      for (;;) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return ended || !queue.empty(); });
        if (queue.empty()) break;
        Chunk c = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(c.due);
        size_t done = 0;
        while (done < c.bytes.size()) {
          ssize_t n = ::write(to, c.bytes.data() + done, c.bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }
      ::shutdown(to, SHUT_WR);
    });
    for (;;) {
      std::vector<char> buf(256 * 1024);
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      buf.resize(static_cast<size_t>(n));
      std::lock_guard lock(mu);
      queue.push_back({Clock::now() + delay_, std::move(buf)});
      cv.notify_one();
    }
    {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_one();
    }
    writer.join();
    // Wakes the other direction's reader; the descriptors close with the relay.
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  std::string host_;
  int port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int localPort_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread acceptor_;
  std::vector<std::thread> relays_;
  std::vector<int> fds_;
};

}  // namespace qk::bench
