// A model of what a disk holds after a power cut, replayed from the file
// system's recorded calls. Every file (an inode: a node that any number of
// directory entries may name, as hard links do) has its current bytes and
// the bytes its last fsync made durable; every directory has its current
// entries, the entries its last directory fsync made durable, and the
// changes of its entries since then, in order. Starting from a snapshot of a
// real directory (taken as durable), the recorded calls below the root are
// applied in order; calls on paths outside the root and on descriptors the
// model never saw opened are ignored, except a sync of the file system,
// which makes the whole tree durable (the root lies in one file system). Any prefix can then be written out as
// one of several crash images: unsynced directory entries kept or lost,
// and unsynced file data kept, dropped, or torn block by block.
//
// The changes of one directory's entries are unordered until that directory
// is fsynced (strict POSIX: a file system may write them out in any order),
// so reordered_images also gives the images in which one directory kept only
// some of them: each change alone, and all but one. A rename is one change
// (its two names move together) within one directory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"

namespace qo::reliability {

enum class Entries : std::uint8_t { Durable, Current };
enum class Data : std::uint8_t { Durable, Current, TornEven, TornOdd };

class DiskModel {
 public:
  explicit DiskModel(const std::string& root) : root_(root) {
    root_ino_ = new_node(true);
    load(root_, root_ino_);
    for (auto& n : nodes_) {
      n.durable = n.current;
      n.durable_entries = n.entries;
    }
  }

  void apply(const fs::Event& e) {
    using K = fs::Event::Kind;
    switch (e.kind) {
      case K::Open: {
        const bool existed = lookup(e.path).has_value();
        auto ino = lookup_or_create(e.path, e.create);
        if (!ino) return;
        if (!existed) {
          auto p = parent_of(e.path);
          nodes_[p->first].pending.push_back({{{p->second, *ino}}});
        }
        if (e.truncate) nodes_[*ino].current.clear();
        fds_[e.fd] = *ino;
        fd_paths_[e.fd] = e.path;
        return;
      }
      case K::Close:
        fds_.erase(e.fd);
        fd_paths_.erase(e.fd);
        return;
      case K::Write: {
        auto it = fds_.find(e.fd);
        if (it == fds_.end()) return;
        Bytes& b = nodes_[it->second].current;
        if (b.size() < e.offset + e.data.size()) b.resize(static_cast<std::size_t>(e.offset + e.data.size()));
        std::copy(e.data.begin(), e.data.end(), b.begin() + static_cast<std::ptrdiff_t>(e.offset));
        return;
      }
      case K::Truncate: {
        auto it = fds_.find(e.fd);
        if (it != fds_.end()) nodes_[it->second].current.resize(static_cast<std::size_t>(e.offset));
        return;
      }
      case K::Sync: {
        auto it = fds_.find(e.fd);
        if (it != fds_.end()) sync_node(nodes_[it->second]);
        return;
      }
      case K::SyncFs:
        // Every file and directory of the file system: the whole tree (the
        // model's root lies in one file system), whatever path named it.
        for (Node& n : nodes_) sync_node(n);
        return;
      case K::SyncDir: {
        auto ino = lookup(e.path);
        if (ino && nodes_[*ino].dir) {
          nodes_[*ino].durable_entries = nodes_[*ino].entries;
          nodes_[*ino].pending.clear();
        }
        return;
      }
      case K::Rename: {
        auto from = parent_of(e.path);
        auto to = parent_of(e.to);
        if (!from || !to) return;
        auto it = nodes_[from->first].entries.find(from->second);
        if (it == nodes_[from->first].entries.end()) return;
        const std::size_t ino = it->second;
        nodes_[from->first].entries.erase(it);
        nodes_[to->first].entries[to->second] = ino;
        if (from->first == to->first) {
          nodes_[to->first].pending.push_back({{{from->second, std::nullopt}, {to->second, ino}}});
        } else {
          nodes_[from->first].pending.push_back({{{from->second, std::nullopt}}});
          nodes_[to->first].pending.push_back({{{to->second, ino}}});
        }
        return;
      }
      case K::Exchange: {
        // The two names swap their nodes, in one step.
        auto a = parent_of(e.path);
        auto b = parent_of(e.to);
        if (!a || !b) return;
        auto ia = nodes_[a->first].entries.find(a->second);
        auto ib = nodes_[b->first].entries.find(b->second);
        if (ia == nodes_[a->first].entries.end() || ib == nodes_[b->first].entries.end()) return;
        std::swap(ia->second, ib->second);
        if (a->first == b->first) {
          nodes_[a->first].pending.push_back({{{a->second, ia->second}, {b->second, ib->second}}});
        } else {
          nodes_[a->first].pending.push_back({{{a->second, ia->second}}});
          nodes_[b->first].pending.push_back({{{b->second, ib->second}}});
        }
        return;
      }
      case K::Link: {
        // A second entry for the same node: both names share its current
        // and durable bytes from here on; the new entry itself is durable
        // once its directory is synced, like any other entry.
        auto ino = lookup(e.path);
        auto to = parent_of(e.to);
        if (!ino || !to) return;
        nodes_[to->first].entries[to->second] = *ino;
        nodes_[to->first].pending.push_back({{{to->second, *ino}}});
        return;
      }
      case K::Unlink:
      case K::RemoveTree: {
        auto p = parent_of(e.path);
        if (p && nodes_[p->first].entries.erase(p->second) > 0) {
          nodes_[p->first].pending.push_back({{{p->second, std::nullopt}}});
        }
        return;
      }
      case K::Mkdir: {
        auto rel = relative(e.path);
        if (!rel) return;
        std::size_t cur = root_ino_;
        for (const auto& part : split(*rel)) {
          auto it = nodes_[cur].entries.find(part);
          if (it == nodes_[cur].entries.end()) {
            const std::size_t d = new_node(true);
            nodes_[cur].entries[part] = d;
            nodes_[cur].pending.push_back({{{part, d}}});
            cur = d;
          } else {
            cur = it->second;
          }
        }
        return;
      }
    }
  }

  // Whether the file that path names has no unsynced data.
  bool data_durable(const std::string& path) const {
    auto ino = lookup(path);
    return ino && nodes_[*ino].current == nodes_[*ino].durable;
  }

  // Whether the event (applied next) writes into a file that a name below
  // `below` also refers to: a write or truncation through a descriptor, or
  // an open that truncates an existing file.
  bool writes_file_named_below(const fs::Event& e, const std::string& below) const {
    using K = fs::Event::Kind;
    std::optional<std::size_t> ino;
    if (e.kind == K::Write || e.kind == K::Truncate) {
      auto it = fds_.find(e.fd);
      if (it != fds_.end()) ino = it->second;
    } else if (e.kind == K::Open && e.truncate) {
      ino = lookup(e.path);
    }
    auto start = lookup(root_ + "/" + below);
    return ino && start && names(*start, *ino);
  }

  // The path a descriptor was opened with, if the model knows it.
  std::optional<std::string> path_of_fd(int fd) const {
    auto it = fd_paths_.find(fd);
    if (it == fd_paths_.end()) return std::nullopt;
    return it->second;
  }

  // Relative paths (below the root, "" for the root itself) of everything in
  // the current tree whose data or entries are not durable.
  std::vector<std::string> unsynced(const std::string& below = "") const {
    std::vector<std::string> out;
    auto start = lookup(below.empty() ? root_ : root_ + "/" + below);
    if (start) collect_unsynced(*start, below, out);
    return out;
  }

  // The crash image: relative path -> file bytes, or nullopt for a directory.
  // Parents come before their entries in the map's order.
  using Image = std::map<std::string, std::optional<Bytes>>;
  Image image(Entries entries, Data data) const {
    Image out;
    collect_image(root_ino_, "", entries, data, nullptr, out);
    return out;
  }

  // Images in which one directory (the one named, relative to the root,
  // in `dir`) kept only some of its entry changes since its last fsync, in
  // their order: each change alone and all changes but one; every other
  // directory keeps all of its changes. Unsynced file data as `data` says.
  struct Reordered {
    std::string dir;
    std::string kept;  // what the directory kept, for messages
    Image image;
  };
  // `max_depth`: only directories at most that many levels below the root;
  // `ends`: of a directory with more changes than twice that, only the first
  // and the last `ends` changes are taken alone or left out.
  std::vector<Reordered> reordered_images(Data data, std::size_t max_depth = SIZE_MAX,
                                          std::size_t ends = SIZE_MAX) const {
    std::vector<Reordered> out;
    std::vector<std::pair<std::size_t, std::string>> dirs;
    collect_dirs(root_ino_, "", dirs);
    for (const auto& [ino, rel] : dirs) {
      if (!rel.empty() && static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) >= max_depth) continue;
      const auto& pending = nodes_[ino].pending;
      const std::size_t k = pending.size();
      for (std::size_t j = 0; j < k; ++j) {
        if (ends < SIZE_MAX && k > 2 * ends && j >= ends && j < k - ends) continue;
        // With one change, "all but it" is the directory as last synced.
        for (const bool alone : {true, false}) {
          std::map<std::string, std::size_t> entries = nodes_[ino].durable_entries;
          for (std::size_t i = 0; i < k; ++i) {
            if ((i == j) != alone) continue;
            for (const auto& [name, target] : pending[i].changes) {
              if (target) entries[name] = *target;
              else entries.erase(name);
            }
          }
          Override over{ino, &entries};
          Reordered r;
          r.dir = rel.empty() ? "." : rel;
          r.kept = (alone ? "only change " : "every change but ") + std::to_string(j + 1) + " of " +
                   std::to_string(k) + " (" + pending[j].describe() + ")";
          collect_image(root_ino_, "", Entries::Current, data, &over, r.image);
          out.push_back(std::move(r));
        }
      }
    }
    return out;
  }

  // Writes an image into dst (which must not exist).
  static void write_image(const Image& image, const std::string& dst) {
    std::filesystem::create_directory(dst);
    for (const auto& [rel, bytes] : image) {
      const std::string path = dst + "/" + rel;
      if (!bytes) {
        std::filesystem::create_directory(path);
        continue;
      }
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
  }

 private:
  // One change of a directory's entries: each name set to a node or
  // (nullopt) removed, all together.
  struct EntryChange {
    std::vector<std::pair<std::string, std::optional<std::size_t>>> changes;
    std::string describe() const {
      std::string s;
      for (const auto& [name, target] : changes) s += std::string(s.empty() ? "" : ", ") + (target ? "+" : "-") + name;
      return s;
    }
  };

  struct Node {
    bool dir = false;
    Bytes current, durable;
    std::map<std::string, std::size_t> entries, durable_entries;
    std::vector<EntryChange> pending;  // entry changes since the last fsync
  };

  // What an fsync of the node makes durable: a directory's entries, a
  // file's data.
  static void sync_node(Node& n) {
    if (n.dir) {
      n.durable_entries = n.entries;
      n.pending.clear();
    } else {
      n.durable = n.current;
    }
  }

  // One directory's entries replaced in an image.
  struct Override {
    std::size_t ino;
    const std::map<std::string, std::size_t>* entries;
  };

  std::size_t new_node(bool dir) {
    nodes_.push_back(Node{});
    nodes_.back().dir = dir;
    return nodes_.size() - 1;
  }

  void load(const std::string& path, std::size_t ino) {
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory()) {
        const std::size_t d = new_node(true);
        nodes_[ino].entries[name] = d;
        load(e.path().string(), d);
      } else {
        const std::size_t f = new_node(false);
        std::ifstream in(e.path(), std::ios::binary);
        nodes_[f].current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        nodes_[ino].entries[name] = f;
      }
    }
  }

  std::optional<std::string> relative(const std::string& path) const {
    if (path == root_) return std::string();
    if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/') {
      return path.substr(root_.size() + 1);
    }
    return std::nullopt;
  }

  static std::vector<std::string> split(const std::string& rel) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < rel.size()) {
      std::size_t slash = rel.find('/', pos);
      if (slash == std::string::npos) slash = rel.size();
      if (slash > pos) parts.push_back(rel.substr(pos, slash - pos));
      pos = slash + 1;
    }
    return parts;
  }

  std::optional<std::size_t> lookup(const std::string& path) const {
    auto rel = relative(path);
    if (!rel) return std::nullopt;
    std::size_t cur = root_ino_;
    for (const auto& part : split(*rel)) {
      auto it = nodes_[cur].entries.find(part);
      if (it == nodes_[cur].entries.end()) return std::nullopt;
      cur = it->second;
    }
    return cur;
  }

  // The parent directory's node and the last name.
  std::optional<std::pair<std::size_t, std::string>> parent_of(const std::string& path) const {
    auto rel = relative(path);
    if (!rel || rel->empty()) return std::nullopt;
    auto parts = split(*rel);
    std::size_t cur = root_ino_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = nodes_[cur].entries.find(parts[i]);
      if (it == nodes_[cur].entries.end() || !nodes_[it->second].dir) return std::nullopt;
      cur = it->second;
    }
    return std::make_pair(cur, parts.back());
  }

  std::optional<std::size_t> lookup_or_create(const std::string& path, bool create) {
    if (auto ino = lookup(path)) return ino;
    if (!create) return std::nullopt;
    auto p = parent_of(path);
    if (!p) return std::nullopt;
    const std::size_t f = new_node(false);
    nodes_[p->first].entries[p->second] = f;
    return f;
  }

  // Whether node `target` is `ino` or an entry anywhere below it.
  bool names(std::size_t ino, std::size_t target) const {
    if (ino == target) return true;
    for (const auto& [name, child] : nodes_[ino].entries) {
      if (names(child, target)) return true;
    }
    return false;
  }

  void collect_unsynced(std::size_t ino, const std::string& rel, std::vector<std::string>& out) const {
    const Node& n = nodes_[ino];
    if (n.dir) {
      if (n.entries != n.durable_entries) out.push_back(rel.empty() ? "." : rel + "/");
      for (const auto& [name, child] : n.entries) collect_unsynced(child, rel.empty() ? name : rel + "/" + name, out);
    } else if (n.current != n.durable) {
      out.push_back(rel);
    }
  }

  static Bytes file_image(const Node& n, Data data) {
    switch (data) {
      case Data::Durable: return n.durable;
      case Data::Current: return n.current;
      case Data::TornEven:
      case Data::TornOdd: {
        // Blocks of 512 bytes alternate between the new and the old bytes.
        Bytes out = n.current;
        const std::size_t kBlock = 512;
        for (std::size_t b = 0; b * kBlock < out.size(); ++b) {
          const bool take_old = (b % 2 == 0) == (data == Data::TornEven);
          if (!take_old) continue;
          for (std::size_t i = b * kBlock; i < std::min(out.size(), (b + 1) * kBlock); ++i) {
            out[i] = i < n.durable.size() ? n.durable[i] : 0;
          }
        }
        return out;
      }
    }
    return n.current;
  }

  void collect_image(std::size_t ino, const std::string& rel, Entries entries, Data data, const Override* over,
                     Image& out) const {
    const Node& n = nodes_[ino];
    if (n.dir) {
      if (!rel.empty()) out[rel] = std::nullopt;
      const auto& list = over != nullptr && over->ino == ino ? *over->entries
                         : entries == Entries::Durable      ? n.durable_entries
                                                            : n.entries;
      for (const auto& [name, child] : list) {
        collect_image(child, rel.empty() ? name : rel + "/" + name, entries, data, over, out);
      }
      return;
    }
    out[rel] = file_image(n, data);
  }

  // Every directory of the current tree with its relative path.
  void collect_dirs(std::size_t ino, const std::string& rel, std::vector<std::pair<std::size_t, std::string>>& out) const {
    if (!nodes_[ino].dir) return;
    out.emplace_back(ino, rel);
    for (const auto& [name, child] : nodes_[ino].entries) collect_dirs(child, rel.empty() ? name : rel + "/" + name, out);
  }

  std::string root_;
  std::size_t root_ino_ = 0;
  std::vector<Node> nodes_;
  std::map<int, std::size_t> fds_;
  std::map<int, std::string> fd_paths_;
};

}  // namespace qo::reliability
