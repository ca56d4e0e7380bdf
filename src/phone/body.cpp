#include "phone/body.h"

#include <cstdint>
#include <mutex>

#include "phone/errors.h"
#include "phone/timer.h"

namespace qk::phone {

// Watches for a read that waits too long. One timer stays armed while reads go
// on and is re-armed only when it fires, so a download of any length costs one
// timer per stall period rather than one per read.
class Body::Watch : public std::enable_shared_from_this<Body::Watch> {
 public:
  Watch(Canceler cancel, Clock::duration limit) : cancel_(std::move(cancel)), limit_(limit) {}

  void BeginRead() {
    bool armNow = false;
    {
      std::lock_guard lock(mu_);
      reading_ = true;
      started_ = Clock::now();
      armNow = !timer_ && !closed_;
    }
    if (armNow) arm(limit_);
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
  // Never called with mu_ held: a timer whose time is already up runs its
  // callback at once on this thread, and the callback takes mu_.
  void arm(Clock::duration d) {
    uint64_t gen;
    {
      std::lock_guard lock(mu_);
      gen = ++armed_;
    }
    auto timer = std::make_unique<Timer>(d, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->check();
    });
    std::unique_ptr<Timer> drop;
    {
      std::lock_guard lock(mu_);
      // A check that ran inside the new timer may have armed a newer one.
      if (closed_ || gen != armed_) {
        drop = std::move(timer);
      } else {
        drop = std::move(timer_);
        timer_ = std::move(timer);
      }
    }
    // Dropping the timer whose callback runs on this thread is safe: Stop does
    // not wait for the callback that is running on this thread.
  }

  // Runs on the timer's thread, or inline from arm.
  void check() {
    Clock::duration left{};
    std::unique_ptr<Timer> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (!reading_) {
        // Nobody waits: the next read arms a new timer.
        idle = std::move(timer_);
        return;
      }
      left = started_ + limit_ - Clock::now();
    }
    if (left <= Clock::duration::zero()) {
      cancel_.Cancel(ErrStopped);
      return;
    }
    arm(left);
  }

  std::mutex mu_;
  Canceler cancel_;
  Clock::duration limit_;
  bool reading_ = false;
  bool closed_ = false;
  Clock::time_point started_{};
  uint64_t armed_ = 0;  // which arm installs its timer: the latest
  std::unique_ptr<Timer> timer_;
};

Body::Body(net::Response resp, Context request, Canceler cancel, Clock::duration stallLimit)
    : resp_(std::make_unique<net::Response>(std::move(resp))),
      request_(std::move(request)),
      cancel_(cancel),
      watch_(std::make_shared<Watch>(cancel, stallLimit)) {}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    Close();
    start = other.start;
    total = other.total;
    etag = std::move(other.etag);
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
