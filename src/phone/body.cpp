#include "phone/body.h"

#include <mutex>

#include "phone/errors.h"
#include "phone/timer.h"

namespace qk::phone {

// Watches for a read that waits too long. One timer stays armed while the body
// is open and is re-armed only when it fires, so a download of any length
// costs one timer per stall period rather than one per read.
class Body::Watch : public std::enable_shared_from_this<Body::Watch> {
 public:
  Watch(Canceler cancel, Clock::duration limit) : cancel_(std::move(cancel)), limit_(limit) {}

  void BeginRead() {
    std::lock_guard lock(mu_);
    reading_ = true;
    started_ = Clock::now();
    if (!timer_ && !closed_) ArmLocked(limit_);
  }

  void EndRead() {
    std::lock_guard lock(mu_);
    reading_ = false;
  }

  void Close() {
    std::unique_ptr<Timer> timer;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      timer = std::move(timer_);
    }
    // Outside the lock: Stop waits for a running check, which takes the lock.
    if (timer) timer->Stop();
  }

 private:
  void ArmLocked(Clock::duration d) {
    timer_ = std::make_unique<Timer>(d, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Check();
    });
  }

  // Runs on the timer's thread.
  void Check() {
    bool stalled = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      Clock::time_point now = Clock::now();
      if (reading_ && now - started_ >= limit_) {
        stalled = true;
      } else {
        // Replacing the timer from its own callback is safe: Stop does not
        // wait for the callback that is running on this thread.
        ArmLocked(reading_ ? started_ + limit_ - now : limit_);
      }
    }
    if (stalled) cancel_.Cancel(ErrStopped);
  }

  std::mutex mu_;
  Canceler cancel_;
  Clock::duration limit_;
  bool reading_ = false;
  bool closed_ = false;
  Clock::time_point started_{};
  std::unique_ptr<Timer> timer_;
};

Body::Body(net::Response resp, Context request, Canceler cancel, Clock::duration stall_limit)
    : resp_(std::make_unique<net::Response>(std::move(resp))),
      request_(std::move(request)),
      cancel_(cancel),
      watch_(std::make_shared<Watch>(cancel, stall_limit)) {}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    Close();
    Start = other.Start;
    Total = other.Total;
    ETag = std::move(other.ETag);
    resp_ = std::move(other.resp_);
    request_ = std::move(other.request_);
    cancel_ = std::move(other.cancel_);
    watch_ = std::move(other.watch_);
  }
  return *this;
}

Result<size_t> Body::Read(std::span<uint8_t> buf) {
  if (!resp_) return Fail(net::ErrClosed);
  watch_->BeginRead();
  auto n = resp_->Read(buf);
  watch_->EndRead();
  if (!n && Is(request_.Err(), ErrStopped)) return Fail(ErrStopped);
  return n;
}

void Body::Close() {
  if (watch_) watch_->Close();
  if (resp_) resp_->Close();
  resp_.reset();
  watch_.reset();
  cancel_();
}

}  // namespace qk::phone
