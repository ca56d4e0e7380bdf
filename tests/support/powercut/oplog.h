// The log of file operations that oplog_shim records: one record per change
// to a file or folder, in the order the process made them.
//
// Record: kind (1 byte), path (4-byte length, bytes), second path (same),
// offset (8 bytes), data (4-byte length, bytes); integers in host order. The
// offset is a write's position or a truncation's length; the second path is a
// rename's or link's target; a mark carries its text as the path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qk::transfer::powercut {

enum class OpKind : uint8_t {
  kCreate = 1,  // a new empty file
  kMkdir,
  kWrite,
  kTruncate,  // to the offset; an open with O_TRUNC truncates to 0
  kSync,      // fsync or fdatasync of a file or folder
  kRename,
  kLink,
  kUnlink,
  kRmdir,
  kMark,  // a note from the process itself
};

struct Op {
  OpKind kind{};
  std::string path;
  std::string path2;
  int64_t off = 0;
  std::string data;
};

// The records of file, with paths made relative to root ("" for root itself).
// Aborts the test on a damaged log.
std::vector<Op> ReadOpLog(const std::string& file, const std::string& root);

}  // namespace qk::transfer::powercut
