// Writing that survives a crash or a power cut: data is flushed before a rename
// makes it visible, and the folder is flushed after, so the rename itself lasts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qk::platform {

// Flushes an open file's data and size to stable storage. On Windows fd is a
// C runtime descriptor; its handle is flushed (FlushFileBuffers) and
// WriteAll writes through the handle, in binary.
Result<void> SyncFd(int fd, std::string_view pathForErrors);
// Flushes the file at path, which this process need not have written: on
// Windows the flush needs a handle that may write, so the file is opened for
// writing (never created, never changed).
Result<void> SyncFile(const std::string& path);
// Flushes a folder, so that entries created, renamed or removed in it last.
// Nothing to do on Windows, whose file system keeps its folders' entries by
// itself.
Result<void> SyncDir(const std::string& dir);
// Replaces path with data through path + ".tmp": write, flush, rename, flush
// the folder. The file gets the given mode; on failure the target is untouched
// and the temporary file removed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, int mode = 0600);
// Asks the system to start writing a range of the file to disk now, without
// waiting, so that a later SyncFd has little left to do. Only a hint.
void StartWriteback(int fd, int64_t offset, int64_t length);
// Writes all of data at the file's position, retrying short writes and EINTR.
Result<void> WriteAll(int fd, std::string_view data, std::string_view pathForErrors);

}  // namespace qk::platform
