/*
 * Replaces global operator new and delete with malloc-backed versions. These add and subtract each
 * block's usable size in atomic counters and raise a high-water mark as they go; ResetPeak sets a
 * baseline and PeakAboveReset reports growth above it.
 */
#include "phone/alloc_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> gHeld{0};
std::atomic<size_t> gPeak{0};
std::atomic<size_t> gBase{0};

void* take(size_t n) {
  // A zero-byte request still gets its own block.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = gHeld.fetch_add(::malloc_usable_size(p), std::memory_order_relaxed) + ::malloc_usable_size(p);
  size_t peak = gPeak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads peak, so the loop ends once any thread has stored a
  // peak at least as high.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void give(void* p) noexcept {
  if (!p) return;
  gHeld.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return take(n); }
void* operator new[](size_t n) { return take(n); }
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, size_t) noexcept { give(p); }
void operator delete[](void* p, size_t) noexcept { give(p); }

namespace qk::phone::testing {

void ResetPeak() {
  size_t now = gHeld.load();
  gBase = now;
  gPeak = now;
}

size_t PeakAboveReset() { return gPeak.load() - gBase.load(); }

}  // namespace qk::phone::testing
