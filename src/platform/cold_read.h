// Reading a file as the disk holds it, past the system's cache of it: a copy
// that rotted, or whose bytes changed underneath the file system, reads as it
// now is and not as it was remembered. For checking a copy before the phone
// lets go of its original.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace qk::platform {

// Buffers given to ColdFile::Read start at a multiple of this and hold a
// multiple of it: unbuffered reads on Windows go by whole sectors.
inline constexpr size_t kColdAlign = 4096;

struct ColdFree {
  void operator()(uint8_t* p) const;
};
using ColdBuffer = std::unique_ptr<uint8_t[], ColdFree>;
// size bytes aligned for ColdFile::Read; size is a multiple of kColdAlign.
ColdBuffer MakeColdBuffer(size_t size);

class ColdFile {
 public:
  ColdFile() = default;
  ColdFile(ColdFile&& other) noexcept;
  ColdFile& operator=(ColdFile&& other) noexcept;
  ColdFile(const ColdFile&) = delete;
  ColdFile& operator=(const ColdFile&) = delete;
  ~ColdFile();

  // Opens an existing file for reading from the disk. On Linux the file's
  // cached pages are dropped first (a flushed file's pages are clean, so all
  // of them go); on Windows it is opened unbuffered. Fails with an "open"
  // path error.
  static Result<ColdFile> Open(const std::string& path);

  // The next bytes into buf (aligned, see kColdAlign): a full buffer except at
  // the end of the file, 0 there.
  Result<size_t> Read(std::span<uint8_t> buf);

 private:
  ColdFile(intptr_t h, std::string path) : h_(h), path_(std::move(path)) {}
  void close();
  intptr_t h_ = -1;  // the descriptor; the handle on Windows
  std::string path_;
  int64_t pos_ = 0;
};

}  // namespace qk::platform
