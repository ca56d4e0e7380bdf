/*
 * Allocates and frees ColdFile's sector-aligned buffers and moves ColdFile handles. A moved-from
 * ColdFile holds -1, its closed value.
 */
#include "platform/cold_read.h"

#include <new>
#include <utility>

namespace qk::platform {

// Must pass the same alignment as MakeColdBuffer's allocation.
void ColdFree::operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{kColdAlign}); }

ColdBuffer MakeColdBuffer(size_t size) {
  // Callers keep size a multiple of kColdAlign.
  return ColdBuffer(static_cast<uint8_t*>(::operator new[](size, std::align_val_t{kColdAlign})));
}

ColdFile::ColdFile(ColdFile&& other) noexcept
    : h_(std::exchange(other.h_, -1)), path_(std::move(other.path_)), pos_(other.pos_) {}

ColdFile& ColdFile::operator=(ColdFile&& other) noexcept {
  if (this != &other) {
    // Closes this file's handle first so it is not lost when overwritten.
    close();
    h_ = std::exchange(other.h_, -1);
    path_ = std::move(other.path_);
    // Reading resumes where the other file stopped.
    pos_ = other.pos_;
  }
  return *this;
}

ColdFile::~ColdFile() { close(); }

}  // namespace qk::platform
