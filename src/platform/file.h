// An open file of this process, for reading and writing in place. On POSIX a
// descriptor; on Windows a C runtime descriptor over the file's handle, opened
// in binary, not inherited by child processes, and read and written through
// the handle. Paths are UTF-8; on Windows they take their long form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_info.h"

namespace qk::platform {

class File {
 public:
  enum class Mode {
    kRead,           // an existing file, read only
    kReadNoFollow,   // read only; a link as the last part is not followed and a pipe is not waited on
    kReadWrite,      // read and write, made (with perm) when missing, never emptied
    kWriteTruncate,  // write only, made (with perm) when missing, emptied when there
  };

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Fails with an "open" path error; a path holding a NUL is refused (the
  // system would see a shorter one). perm is the POSIX mode of a new file.
  static Result<File> Open(const std::string& path, Mode mode, int perm = 0600);

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // The descriptor, for the calls of durable.h; -1 when closed.
  int Fd() const { return fd_; }

  // Up to buf.size() bytes from the position: how many, 0 at the end.
  Result<size_t> Read(std::span<uint8_t> buf);
  Result<size_t> Read(std::span<char> buf) {
    return Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  }
  // All of data at the position, which moves past it.
  Result<void> Write(std::string_view data);
  // All of data at offset; the position is not used.
  Result<void> WriteAt(std::string_view data, int64_t offset);
  Result<void> Seek(int64_t offset);
  // Cuts or extends the file to size bytes; the position stays.
  Result<void> Truncate(int64_t size);
  Result<FileInfo> Info() const;
  // Flushes the file's data and size to stable storage. On Windows only a
  // file opened for writing can be flushed (SyncFile flushes any).
  Result<void> Sync();
  // Closes the file; a second Close does nothing.
  Result<void> Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Cuts or extends the file at path to size bytes.
Result<void> TruncateFile(const std::string& path, int64_t size);

}  // namespace qk::platform
