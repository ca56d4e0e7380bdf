// What a power cut can leave of a folder tree. Every file and folder keeps
// what it held at its last flush (fsync) and the changes made to it since, in
// order; a cut keeps any first part of those changes for each one on its own
// and loses the rest. So a file's bytes last only once the file was flushed,
// and a new name (a created file or folder, a rename's target, a link), like a
// removed one, lasts only once the folder holding it was flushed: a rename
// between folders can leave the file under both names or under neither.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/powercut/oplog.h"

namespace qk::transfer::powercut {

class FsModel {
 public:
  // A tree whose folders and files (read from dir) are all on stable storage.
  static FsModel FromDisk(const std::string& dir);

  // Applies one recorded operation; false (with why) when it does not fit the
  // tree, which means the log and the model disagree.
  bool Apply(const Op& op, std::string& why);

  // The node a path names, through the names as the process sees them or only
  // through names that are on stable storage.
  enum class View { kCurrent, kDurable };
  std::optional<int> Find(const std::string& path, View view) const;
  bool IsDir(int node) const { return nodes_[node].dir; }
  // A file's bytes as the process sees them, or as they are on stable storage.
  std::string Content(int node, View view) const;

  // How much of each node's unflushed changes a cut keeps: given the node and
  // the number of its changes, the count kept; a write that is kept last may
  // be kept only in part (torn: the bytes of it kept, else all).
  struct Keep {
    size_t changes;
    std::optional<size_t> torn;
  };
  using Chooser = std::function<Keep(int node, bool dir, size_t changes)>;
  // The tree after a cut that keeps what choose says; everything in it is then
  // on stable storage.
  FsModel Cut(const Chooser& choose) const;

  // Writes the tree as the process sees it into dir (which must be empty);
  // files reached by two names become hard links.
  void Materialize(const std::string& dir) const;
  // A text that differs whenever the visible tree or what of it is on stable
  // storage differs.
  std::string Fingerprint() const;

 private:
  struct Change {
    enum Kind { kWrite, kTruncate, kAdd, kRemove } kind;
    int64_t off = 0;   // write position or truncated length
    std::string data;  // bytes written, or the name added or removed
    int node = -1;     // the node a name is added for
  };
  struct Node {
    bool dir = false;
    std::string data;                    // a file's bytes at its last flush
    std::map<std::string, int> entries;  // a folder's names at its last flush
    std::vector<Change> pending;         // since the last flush, in order
  };

  std::string contentAfter(const Node& n, size_t keep, std::optional<size_t> torn) const;
  std::map<std::string, int> entriesAfter(const Node& n, size_t keep) const;
  std::optional<std::pair<int, std::string>> parentOf(const std::string& path) const;
  int add(bool dir);

  std::vector<Node> nodes_;  // 0 is the root
};

}  // namespace qk::transfer::powercut
