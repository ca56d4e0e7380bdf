/*
 * Models a folder tree as a vector of nodes, each holding its flushed state (bytes or a name map)
 * and an ordered list of unflushed changes. FromDisk builds a fully flushed tree. Apply turns each
 * logged operation into a pending change, either on the file it writes or on the folder whose
 * names it changes; a sync folds a node's pending changes into its flushed state. Cut derives a
 * new tree by letting a chooser pick, per node, how many leading changes survive and how much of
 * the last write. Materialize writes the visible tree to disk and Fingerprint summarizes both
 * views; nodes are never deleted, so node numbers stay stable across copies.
 */
#include "support/powercut/fs_model.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/sha256.h"

namespace qk::transfer::powercut {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  // Empty segments from leading, doubled or trailing slashes are skipped, so "a//b/" gives
  // {"a","b"}. An empty path gives no parts, which Find resolves to the root.
  while (at <= path.size() && !path.empty()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

}  // namespace

int FsModel::add(bool dir) {
  // Nodes are only appended, so an index stays valid. A new node has no name pointing to it until
  // a kAdd change gives it one.
  nodes_.push_back(Node{dir, {}, {}, {}});
  return static_cast<int>(nodes_.size()) - 1;
}

FsModel FsModel::FromDisk(const std::string& dir) {
  FsModel m;
  m.add(true);
  std::function<void(int, const fs::path&)> walk = [&](int node, const fs::path& at) {
    for (const auto& e : fs::directory_iterator(at)) {
      // Each directory entry gets its own new node, so two hard links on disk become two separate
      // files here.
      int child = m.add(e.is_directory());
      if (e.is_directory()) {
        walk(child, e.path());
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        m.nodes_[child].data.assign(std::istreambuf_iterator<char>(in), {});
      }
      m.nodes_[node].entries[e.path().filename().string()] = child;
    }
  };
  walk(0, dir);
  return m;
}

std::string FsModel::contentAfter(const Node& n, size_t keep, std::optional<size_t> torn) const {
  std::string s = n.data;
  // Replays the first keep changes over the flushed bytes; a keep larger than the list just
  // applies them all.
  for (size_t i = 0; i < keep && i < n.pending.size(); ++i) {
    const Change& c = n.pending[i];
    if (c.kind == Change::kTruncate) {
      s.resize(static_cast<size_t>(c.off));
    } else if (c.kind == Change::kWrite) {
      // Example: a 10-byte write kept last with torn 4 places only its first 4 bytes at off; a
      // torn larger than the write keeps all of it.
      size_t len = (i + 1 == keep && torn) ? std::min(*torn, c.data.size()) : c.data.size();
      size_t off = static_cast<size_t>(c.off);
      // A write past the end grows the string, with zero bytes filling any gap.
      if (s.size() < off + len) s.resize(off + len);
      s.replace(off, len, c.data, 0, len);
    }
  }
  return s;
}

std::map<std::string, int> FsModel::entriesAfter(const Node& n, size_t keep) const {
  std::map<std::string, int> e = n.entries;
  for (size_t i = 0; i < keep && i < n.pending.size(); ++i) {
    const Change& c = n.pending[i];
    // A kAdd for a name that already exists points it at the new node, as a rename over an
    // existing file does.
    if (c.kind == Change::kAdd) e[c.data] = c.node;
    if (c.kind == Change::kRemove) e.erase(c.data);
  }
  return e;
}

std::optional<int> FsModel::Find(const std::string& path, View view) const {
  int node = 0;
  for (const std::string& part : split(path)) {
    const Node& n = nodes_[node];
    if (!n.dir) return std::nullopt;
    // Each step reads only this folder's names; in the current view all of its pending adds and
    // removes are applied.
    auto entries = view == View::kDurable ? n.entries : entriesAfter(n, n.pending.size());
    auto it = entries.find(part);
    if (it == entries.end()) return std::nullopt;
    node = it->second;
  }
  return node;
}

std::string FsModel::Content(int node, View view) const {
  const Node& n = nodes_[node];
  return view == View::kDurable ? n.data : contentAfter(n, n.pending.size(), std::nullopt);
}

std::optional<std::pair<int, std::string>> FsModel::parentOf(const std::string& path) const {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto parent = Find(dir, View::kCurrent);
  // A path with no slash has its parent at the root, since the empty dir yields node 0. A path
  // ending in a slash has an empty name and is refused.
  if (!parent || !nodes_[*parent].dir || name.empty()) return std::nullopt;
  return std::pair{*parent, name};
}

bool FsModel::Apply(const Op& op, std::string& why) {
  auto fail = [&](std::string_view what) {
    why = std::string(what) + " " + op.path + (op.path2.empty() ? "" : " -> " + op.path2);
    return false;
  };
  switch (op.kind) {
    case OpKind::kMark:
      return true;
    case OpKind::kCreate:
    case OpKind::kMkdir: {
      auto parent = parentOf(op.path);
      if (!parent) return fail("no folder for");
      int node = add(op.kind == OpKind::kMkdir);
      // The new node is named only in the parent's pending list, so a cut before the parent's
      // flush can drop the name while the node stays unreached.
      nodes_[parent->first].pending.push_back({Change::kAdd, 0, parent->second, node});
      return true;
    }
    case OpKind::kWrite:
    case OpKind::kTruncate: {
      auto node = Find(op.path, View::kCurrent);
      if (!node || nodes_[*node].dir) return fail("no file");
      // Data changes stay on the file's node, whichever name reaches it.
      nodes_[*node].pending.push_back(
          {op.kind == OpKind::kWrite ? Change::kWrite : Change::kTruncate, op.off, op.data, -1});
      return true;
    }
    case OpKind::kSync: {
      auto node = Find(op.path, View::kCurrent);
      if (!node) return fail("nothing to flush at");
      Node& n = nodes_[*node];
      if (n.dir) {
        // A folder flush makes only its own name changes durable; its children's pending changes
        // are left alone.
        n.entries = entriesAfter(n, n.pending.size());
      } else {
        n.data = contentAfter(n, n.pending.size(), std::nullopt);
      }
      n.pending.clear();
      return true;
    }
    case OpKind::kRename:
    case OpKind::kLink: {
      auto node = Find(op.path, View::kCurrent);
      auto from = parentOf(op.path), to = parentOf(op.path2);
      if (!node || !from || !to) return fail("cannot move");
      if (op.kind == OpKind::kRename) {
        // Renaming a name onto itself changes nothing.
        if (op.path == op.path2) return true;
        // The old name's removal waits in the source folder and the new name in the target folder;
        // a link only adds the new name.
        nodes_[from->first].pending.push_back({Change::kRemove, 0, from->second, -1});
      }
      nodes_[to->first].pending.push_back({Change::kAdd, 0, to->second, *node});
      return true;
    }
    case OpKind::kUnlink:
    case OpKind::kRmdir: {
      auto parent = parentOf(op.path);
      // Only the name goes; the node and its bytes stay, so another name linked to it still works.
      if (!parent || !Find(op.path, View::kCurrent)) return fail("nothing to remove at");
      nodes_[parent->first].pending.push_back({Change::kRemove, 0, parent->second, -1});
      return true;
    }
  }
  return fail("unknown operation on");
}

FsModel FsModel::Cut(const Chooser& choose) const {
  // Each node with pending changes collapses to the chosen prefix, so the copy has nothing
  // pending.
  FsModel out = *this;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.pending.empty()) continue;
    // The chooser is called in node order, only for nodes that have pending changes.
    Keep keep = choose(static_cast<int>(i), n.dir, n.pending.size());
    Node& o = out.nodes_[i];
    if (n.dir) {
      o.entries = entriesAfter(n, keep.changes);
    } else {
      o.data = contentAfter(n, keep.changes, keep.torn);
    }
    o.pending.clear();
  }
  return out;
}

void FsModel::Materialize(const std::string& dir) const {
  std::map<int, fs::path> seen;
  std::function<void(int, const fs::path&)> walk = [&](int node, const fs::path& at) {
    const Node& n = nodes_[node];
    // Only nodes reachable through current names are written.
    for (const auto& [name, child] : entriesAfter(n, n.pending.size())) {
      fs::path p = at / name;
      if (nodes_[child].dir) {
        fs::create_directory(p);
        walk(child, p);
      } else if (auto it = seen.find(child); it != seen.end()) {
        fs::create_hard_link(it->second, p);
      } else {
        std::ofstream(p, std::ios::binary) << Content(child, View::kCurrent);
        seen[child] = p;
      }
    }
  };
  walk(0, dir);
}

std::string FsModel::Fingerprint() const {
  std::string out;
  // The current view is listed first, then the durable one, each ended by "--".
  for (View view : {View::kCurrent, View::kDurable}) {
    std::function<void(int, const std::string&)> walk = [&](int node, const std::string& at) {
      const Node& n = nodes_[node];
      auto entries = view == View::kDurable ? n.entries : entriesAfter(n, n.pending.size());
      for (const auto& [name, child] : entries) {
        std::string p = at + "/" + name;
        // Each line carries the node number, so two names for one node read differently from two
        // files with equal bytes.
        out += p + (nodes_[child].dir ? " dir" : " " + Sha256Hex(Content(child, view))) + " #" + std::to_string(child) +
               "\n";
        if (nodes_[child].dir) walk(child, p);
      }
    };
    walk(0, "");
    out += "--\n";
  }
  return out;
}

}  // namespace qk::transfer::powercut
