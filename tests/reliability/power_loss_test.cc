// Power loss: a run of workspace transactions is recorded through the file
// system's recording mode and replayed into a disk model. For every prefix of
// the recorded calls, the crash images a power cut could leave (unsynced
// directory entries lost or kept, or, in one directory, kept only in part
// and out of order; unsynced file data dropped, torn or kept) must open to
// exactly the state before BEGIN or after the last COMMIT that had returned
// (or the next one, once its commit point passed), read at the current
// version and at the largest one (so that nothing stamped above the clock
// hides in the files). The model is also run over the log with the
// directory fsyncs that order BEGIN's marker after its backup, and COMMIT's
// marker removal after its manifest, taken out: it must find both faults. The ordering
// rules of the transaction protocol are checked on the log directly,
// including the two that sharing blob files with the backup rests on: a file
// is linked into the backup only once its data is durable, and no file that
// the backup holds is written while the marker is in place. The run is made
// on a small workspace and on one with many blob files (two of them of the
// wrong size, so that a committed transaction rewrites one and a rolled back
// one the other, which its restore then links back).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/hash.h"
#include "reliability/disk_model.h"
#include "storage/cas_store.h"
#include "reliability/workspace_probe.h"

namespace qo::reliability {
namespace {

struct Mark {
  std::size_t at;  // log length when the call returned
  bool commit;     // a COMMIT that returned success
};

// Stored by the rolled back transaction: a new blob file on the small
// workspace (the restore removes it), a rewritten one on the other.
const std::string kLong3 = "a text long enough to live in the blob store, three";

struct Recording {
  std::vector<fs::Event> log;
  std::vector<Mark> marks;
};

// The fixture with enough more rows in t that rows 1 to 3 lie in a page
// before the tail page: a delete mark there outlives the open's repair of
// the tail page, so a crash image that keeps one without its manifest shows.
bool build_paged_fixture(const std::string& root) {
  if (!build_fixture(root)) return false;
  QoDb* db = qo_open_dev(root.c_str());
  if (db == nullptr) return false;
  bool ok = run_sql(db, "BEGIN");
  for (int i = 0; i < 90; ++i) ok = ok && run_sql(db, "INSERT INTO t VALUES (" + std::to_string(1000 + i) + ", 'filler')");
  ok = ok && run_sql(db, "COMMIT");
  qo_close(db);
  return ok;
}

// Runs the workload on root with the recorder on.
Recording record_workload(const std::string& root) {
  Recording rec;
  fs::set_recorder([&](const fs::Event& e) { rec.log.push_back(e); });
  QoDb* db = qo_open_dev(root.c_str());
  EXPECT_NE(db, nullptr);
  auto step = [&](const std::string& sql) {
    EXPECT_TRUE(run_sql(db, sql)) << sql << ": " << qo_last_error();
    rec.marks.push_back({rec.log.size(), sql == "COMMIT"});
  };
  if (db != nullptr) {
    step("BEGIN");
    step("INSERT INTO t VALUES (4, 'four'), (5, '" + kLong2 + "'), (6, 'six')");
    step("UPDATE t SET v = '" + kLong2 + "' WHERE id = 1");
    step("DELETE FROM t WHERE id = 3");
    step("COMMIT");
    step("BEGIN");
    step("INSERT INTO t VALUES (7, '" + kLong3 + "')");
    step("ROLLBACK");
    step("BEGIN");
    step("DELETE FROM t WHERE id = 2");
    step("INSERT INTO t VALUES (8, '" + kLong1 + " again')");
    step("COMMIT");
    qo_close(db);
  }
  fs::clear_recorder();
  return rec;
}

bool under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// A workspace data entry: what recovery restores from the backup.
bool is_data_path(const std::string& root, const std::string& path) {
  return under(path, root + "/qo_manifest.json") || under(path, root + "/qo_manifest.json.tmp") ||
         under(path, root + "/chunks") || under(path, root + "/blobs");
}

// Whether an event changes what the path names (content or entry).
std::optional<std::string> changed_path(const fs::Event& e, const DiskModel& model) {
  using K = fs::Event::Kind;
  switch (e.kind) {
    case K::Open: return e.create || e.truncate ? std::optional<std::string>(e.path) : std::nullopt;
    case K::Write:
    case K::Truncate: return model.path_of_fd(e.fd);
    case K::Rename:
    case K::Exchange: return e.to;  // the source is checked too, below
    case K::Unlink:
    case K::RemoveTree:
    case K::Mkdir: return e.path;
    default: return std::nullopt;
  }
}

struct Variant {
  const char* name;
  Entries entries;
  Data data;
};
const Variant kVariants[] = {
    {"entries lost, data dropped", Entries::Durable, Data::Durable},
    {"entries lost, data torn (even)", Entries::Durable, Data::TornEven},
    {"entries lost, data torn (odd)", Entries::Durable, Data::TornOdd},
    {"entries kept, data dropped", Entries::Current, Data::Durable},
    {"entries kept, data torn (even)", Entries::Current, Data::TornEven},
    {"entries kept, data kept", Entries::Current, Data::Current},
};

std::string image_key(const DiskModel::Image& image) {
  std::string key;
  for (const auto& [rel, bytes] : image) {
    key += rel;
    key += bytes ? "=" + std::to_string(bytes->size()) + ":" + std::string(bytes->begin(), bytes->end()) : "/";
    key += '\n';
  }
  return key;
}

// The fixture and, in rows of their own, `rows` more texts in blob files of
// their own, spread over many folders; the blob files of kLong2 and kLong3
// (which the workload stores) are left as an interrupted write would: too
// short.
bool build_blob_fixture(const std::string& root, int rows) {
  if (!build_paged_fixture(root)) return false;
  QoDb* db = qo_open_dev(root.c_str());
  if (db == nullptr) return false;
  bool ok = run_sql(db, "BEGIN");
  for (int i = 0; i < rows; ++i) {
    ok = ok && run_sql(db, "INSERT INTO t VALUES (" + std::to_string(100 + i) + ", '" + kLong1 + " of row " +
                               std::to_string(100 + i) + "')");
  }
  ok = ok && run_sql(db, "COMMIT");
  qo_close(db);
  for (const std::string& text : {kLong2, kLong3}) {
    const Bytes b(text.begin(), text.end());
    const std::string partial = cas::blob_path(root, cas::hex(blake3(b)));
    ok = ok && fs::mkdir_all(partial.substr(0, partial.find_last_of('/'))).ok() &&
         fs::write_file(partial, Bytes(b.begin(), b.begin() + 20)).ok();
  }
  return ok;
}

// What the run over a recorded log found: each problem is one line.
struct Findings {
  std::vector<std::string> problems;
  std::size_t reordered_problems = 0;  // found only by an image with entries kept in part
  std::size_t links_back = 0;          // blob files a restore linked back from the backup
  std::size_t temp_removals = 0;       // a manifest file removed from the temporary name
  std::size_t temp_reuses = 0;         // a manifest file at the temporary name written again and cut
};

// Gives the positions of the events to take out of a recorded log (a
// workspace directory fsync that the protocol added).
using LogEdit = std::function<std::vector<std::size_t>(const std::vector<fs::Event>&, const std::string& root)>;

// BEGIN's fsync of the workspace directory right before the marker's
// temporary file is written (so before the marker's rename).
std::vector<std::size_t> old_begin_order(const std::vector<fs::Event>& log, const std::string& root) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    if (log[i].kind == fs::Event::Kind::SyncDir && log[i].path == root && log[i + 1].kind == fs::Event::Kind::Open &&
        log[i + 1].path == root + "/.qo_transaction_active.tmp") {
      out.push_back(i);
    }
  }
  return out;
}

// COMMIT's fsync of the workspace directory between the manifest's rename
// and the marker's removal.
std::vector<std::size_t> old_commit_order(const std::vector<fs::Event>& log, const std::string& root) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (log[i].kind == fs::Event::Kind::Unlink && log[i].path == root + "/.qo_transaction_active" &&
        log[i - 1].kind == fs::Event::Kind::SyncDir && log[i - 1].path == root) {
      out.push_back(i - 1);
    }
  }
  return out;
}

// `reorder`: also the images in which one directory kept its entry changes
// in part; `ends`: of a directory with many changes, only the first and last
// `ends` changes are taken alone or left out. An edited log is checked at
// every prefix, also where the sweeps are sampled: the fault it must show
// lies between two neighbouring calls.
Findings check_every_prefix(const std::function<bool(const std::string&)>& build, const LogEdit& edit = nullptr,
                            bool reorder = true, std::size_t ends = SIZE_MAX) {
  Findings found;
  auto problem = [&](const std::string& text) { found.problems.push_back(text); };
  TempDir dir;
  const std::string root = dir.sub("ws");
  if (!build(root)) {
    problem("fixture not built");
    return found;
  }
  const std::string before = observe(root).value_or("");
  if (before.empty()) {
    problem("fixture does not open");
    return found;
  }

  DiskModel model(root);
  Recording rec = record_workload(root);
  if (::testing::Test::HasFailure()) return found;
  const std::string final_state = observe(root).value_or("");
  if (edit) {
    // Take the events out; a mark (a log length) moves back by the number
    // of events taken out before it.
    const std::vector<std::size_t> drop = edit(rec.log, root);
    if (drop.empty()) problem("the edit found nothing to take out");
    for (Mark& m : rec.marks) {
      m.at -= static_cast<std::size_t>(std::count_if(drop.begin(), drop.end(), [&](std::size_t i) { return i < m.at; }));
    }
    for (std::size_t k = drop.size(); k-- > 0;) rec.log.erase(rec.log.begin() + static_cast<std::ptrdiff_t>(drop[k]));
  }
  if (std::getenv("QO_DUMP_LOG") != nullptr) {
    for (std::size_t i = 0; i < rec.log.size(); ++i) {
      const auto& e = rec.log[i];
      std::printf("%zu %s fd=%d %s %s off=%llu len=%zu%s%s\n", i, fs::event_name(e.kind), e.fd, e.path.c_str(),
                  e.to.c_str(), static_cast<unsigned long long>(e.offset), e.data.size(), e.create ? " create" : "",
                  e.truncate ? " trunc" : "");
    }
  }

  const std::uint64_t stride = edit ? 1 : fault_stride();

  // Opens a crash image (cached by content); returns the state or an error text.
  std::map<std::string, std::string> seen_cache;
  int scratch = 0;
  auto open_image = [&](const DiskModel::Image& image) -> std::string {
    const std::string key = image_key(image);
    auto it = seen_cache.find(key);
    if (it != seen_cache.end()) return it->second;
    const std::string dst = dir.sub("img" + std::to_string(scratch++));
    DiskModel::write_image(image, dst);
    std::string error;
    auto s = observe(dst, &error);
    std::string result = s ? *s : "ERROR " + error;
    if (s && !no_leftovers(dst)) result = "LEFTOVERS " + result;
    std::filesystem::remove_all(dst);
    return seen_cache[key] = result;
  };

  // states[j]: the state after the j-th successful COMMIT (0: before any).
  std::vector<std::string> states = {before};
  const std::string marker = root + "/.qo_transaction_active";
  const std::string backup = root + "/.qo_transaction_backup";
  bool marker_present = false;       // renamed in, not yet removed
  std::size_t links_in = 0;          // blob files linked into the backup
  std::size_t links_back = 0;        // and back by a restore
  bool marker_dir_unsynced = false;  // marker renamed in, workspace directory not yet synced
  bool removal_unsynced = false;     // marker removed, workspace directory not yet synced
  std::size_t next_mark = 0;
  std::size_t commits_returned = 0;
  std::uint64_t images = 0;
  std::uint64_t prefixes = 0;
  std::uint64_t rule_checks = 0;
  struct Seen {
    std::string variant;
    std::string state;
    bool reordered;
  };
  std::map<std::size_t, std::vector<Seen>> pending;

  for (std::size_t p = 0; p <= rec.log.size(); ++p) {
    // Marks at p: calls that returned after exactly p events.
    while (next_mark < rec.marks.size() && rec.marks[next_mark].at == p) {
      if (rec.marks[next_mark].commit) {
        if (removal_unsynced) problem("COMMIT returned before the workspace directory was synced");
        ++rule_checks;
        ++commits_returned;
        states.push_back(open_image(model.image(Entries::Current, Data::Current)));
      }
      ++next_mark;
    }
    // The crash images of this prefix.
    if (stride == 1 || p % stride == 0 || p == rec.log.size()) {
      for (const Variant& v : kVariants) {
        const std::string s = open_image(model.image(v.entries, v.data));
        ++images;
        // Any other state may only be the next COMMIT's (its commit point
        // can pass before it returns), known once that COMMIT returned.
        if (s != states[commits_returned]) pending[p].push_back({v.name, s, false});
      }
      if (reorder) {
        for (const Data data : {Data::Durable, Data::Current}) {
          for (const auto& r : model.reordered_images(data, SIZE_MAX, ends)) {
            const std::string s = open_image(r.image);
            ++images;
            if (s != states[commits_returned]) {
              pending[p].push_back({"entries of " + r.dir + " kept in part: " + r.kept +
                                        (data == Data::Durable ? ", data dropped" : ", data kept"),
                                    s, true});
            }
          }
        }
      }
      ++prefixes;
    }
    if (p == rec.log.size()) break;

    // Ordering rules, checked before the event is applied.
    const fs::Event& e = rec.log[p];
    using K = fs::Event::Kind;
    if (e.kind == K::Rename && e.to == marker) {
      if (!model.unsynced(".qo_transaction_backup").empty()) {
        problem("backup not durable when the marker was renamed in (call " + std::to_string(p) + ")");
      }
      ++rule_checks;
    }
    const std::string temp_manifest = root + "/qo_manifest.json.tmp";
    if (e.kind == K::Unlink && e.path == temp_manifest) ++found.temp_removals;
    if (e.kind == K::Truncate && model.path_of_fd(e.fd) == temp_manifest) ++found.temp_reuses;
    if (e.kind == K::Link) {
      if (under(e.to, backup)) {
        ++links_in;
        if (!model.data_durable(e.path)) {
          problem("linked into the backup before its data was durable (call " + std::to_string(p) + ": " + e.path +
                  ")");
        }
        ++rule_checks;
      } else if (under(e.path, backup)) {
        ++links_back;
      }
    }
    if (marker_present) {
      if (model.writes_file_named_below(e, ".qo_transaction_backup")) {
        problem("a file that the backup holds was written while the marker was in place (call " + std::to_string(p) +
                ": " + fs::event_name(e.kind) + " " + model.path_of_fd(e.fd).value_or(e.path) + ")");
      }
      ++rule_checks;
    }
    if (marker_dir_unsynced) {
      auto path = changed_path(e, model);
      const bool touches = (path && is_data_path(root, *path)) ||
                           ((e.kind == K::Rename || e.kind == K::Exchange) && is_data_path(root, e.path));
      if (touches) {
        problem("workspace file changed before the marker's directory was synced (call " + std::to_string(p) + ": " +
                fs::event_name(e.kind) + " " + path.value_or("") + ")");
      }
      ++rule_checks;
    }
    if (e.kind == K::Unlink && e.path == marker) {
      std::string dirty;
      for (const auto& rel : model.unsynced()) {
        if (rel == "." || rel.rfind(".qo_transaction", 0) == 0) continue;
        dirty += " " + rel;
      }
      if (!dirty.empty()) {
        problem("changed files not durable when the marker was removed (call " + std::to_string(p) + "):" + dirty);
      }
      ++rule_checks;
    }
    model.apply(e);
    if (e.kind == K::Rename && e.to == marker) marker_dir_unsynced = marker_present = true;
    if (e.kind == K::Unlink && e.path == marker) {
      removal_unsynced = true;
      marker_present = false;
    }
    if (e.kind == K::SyncDir && e.path == root) {
      marker_dir_unsynced = false;
      removal_unsynced = false;
    }
  }
  if (commits_returned != 2 || states.size() != 3) {
    problem("the workload did not commit twice");
    return found;
  }
  // Three BEGINs link the blob files into the backup; the ROLLBACK links
  // back only what the transaction replaced.
  if (links_in == 0) problem("no blob file linked into the backup");
  found.links_back = links_back;
  if (states.back() != final_state) problem("the disk model disagrees with the real run");
  if (states[1] == states[0] || states[2] == states[1]) problem("a COMMIT changed nothing");

  // Images that did not show the promised state: acceptable only as the next
  // COMMIT's state (its commit point passed before it returned).
  std::size_t commit_at[2] = {0, 0};
  {
    std::size_t k = 0;
    for (const Mark& m : rec.marks) {
      if (m.commit) commit_at[k++] = m.at;
    }
  }
  for (const auto& [p, list] : pending) {
    const std::size_t j = p >= commit_at[1] ? 2 : p >= commit_at[0] ? 1 : 0;
    for (const Seen& seen : list) {
      if (j + 1 < states.size() && seen.state == states[j + 1]) continue;
      problem("power cut after " + std::to_string(p) + " calls, " + seen.variant + ": opened to " + seen.state +
              "\nexpected " + states[j] + (j + 1 < states.size() ? "\n or " + states[j + 1] : ""));
      if (seen.reordered) ++found.reordered_problems;
    }
  }
  std::printf("power loss: %zu recorded calls, %llu prefixes, %llu crash images (%zu distinct), %llu ordering checks\n",
              rec.log.size(), static_cast<unsigned long long>(prefixes), static_cast<unsigned long long>(images),
              seen_cache.size(), static_cast<unsigned long long>(rule_checks));
  ::testing::Test::RecordProperty("crash_images", static_cast<int>(images));
  return found;
}

std::string listed(const Findings& f) {
  std::string out;
  for (std::size_t i = 0; i < f.problems.size() && i < 5; ++i) out += f.problems[i] + "\n";
  if (f.problems.size() > 5) out += "... and " + std::to_string(f.problems.size() - 5) + " more\n";
  return out;
}

TEST(PowerLoss, EveryPrefixOpensToACommittedState) {
  const Findings f = check_every_prefix(build_paged_fixture);
  EXPECT_TRUE(f.problems.empty()) << listed(f);
}

TEST(PowerLoss, EveryPrefixOfAWorkspaceWithManyBlobFiles) {
  // Of a directory with many new entries (the blob folders a restore
  // creates), the first and last few are kept in part.
  const Findings f =
      check_every_prefix([](const std::string& root) { return build_blob_fixture(root, 24); }, nullptr, true, 1);
  EXPECT_TRUE(f.problems.empty()) << listed(f);
  // The rolled back transaction rewrote kLong3's damaged blob file: its
  // restore linked the backup's file back, and nothing else.
  EXPECT_EQ(f.links_back, 1u);
}

// A manifest larger than a page, with the file that an exchange swapped out
// left at the temporary name. Where another handle still knows that file,
// BEGIN's durable write removes the name and writes a new file; where none
// does, it writes the file again in place (and cuts its length). Either
// way every prefix still opens to a committed state.
TEST(PowerLoss, EveryPrefixWhenBeginFindsAManifestFileAtTheTemporaryName) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "known by another handle" : "known by none");
    QoDb* other = nullptr;
    const Findings f = check_every_prefix([&](const std::string& root) {
      if (!build_paged_fixture(root)) return false;
      QoDb* writer = qo_open_dev(root.c_str());
      if (writer == nullptr) return false;
      bool ok = run_sql(writer, "CREATE INDEX ON t (id)");
      qo_close(writer);
      if (known && (other = qo_open_dev(root.c_str())) == nullptr) return false;
      writer = qo_open_dev(root.c_str());
      if (writer == nullptr) return false;
      ok = ok && run_sql(writer, "INSERT INTO t VALUES (50, 'fifty')");
      qo_close(writer);
      return ok && std::filesystem::file_size(root + "/qo_manifest.json") > 4096 &&
             std::filesystem::exists(root + "/qo_manifest.json.tmp");
    });
    qo_close(other);
    EXPECT_TRUE(f.problems.empty()) << listed(f);
    EXPECT_EQ(f.temp_removals > 0, known);
    EXPECT_EQ(f.temp_reuses > 0, !known);
  }
}

// The same log with one of the two workspace directory fsyncs taken out, as
// the protocol had it before: the model must find the fault, and only
// through an image whose workspace directory kept its changes in part.
TEST(PowerLoss, TheModelFindsBeginsMarkerWithoutItsBackup) {
  const Findings f = check_every_prefix(build_paged_fixture, old_begin_order);
  EXPECT_GT(f.reordered_problems, 0u) << listed(f);
  EXPECT_NE(listed(f).find("active transaction has no valid recovery manifest"), std::string::npos) << listed(f);
  const Findings unordered = check_every_prefix(build_paged_fixture, old_begin_order, false);
  EXPECT_TRUE(unordered.problems.empty()) << listed(unordered);
}

TEST(PowerLoss, TheModelFindsCommitsMarkerRemovalWithoutItsManifest) {
  const Findings f = check_every_prefix(build_paged_fixture, old_commit_order);
  EXPECT_GT(f.reordered_problems, 0u) << listed(f);
  const Findings unordered = check_every_prefix(build_paged_fixture, old_commit_order, false);
  EXPECT_TRUE(unordered.problems.empty()) << listed(unordered);
}

// Blob files written outside a transaction are never synced, and a handle
// closed after writing them (as a process that stops) leaves nothing that
// tells the next open so. The first BEGIN after that open must make every
// blob file it found durable before its backup links them and its marker
// appears: a power cut once BEGIN has returned then opens to the rows of
// BEGIN, whatever was not synced is dropped or torn. With more blob files
// than are synced one by one, this is one sync of the file system, which
// the model takes as a sync of every file and folder, and so is the end of
// the backup's blob tree, of more folders than are synced one by one; the
// same log without them must lose blobs.
TEST(PowerLoss, FirstBeginAfterAnOpenMakesTheBlobsItFoundDurable) {
  TempDir dir;
  const std::string root = dir.sub("ws");
  ASSERT_TRUE(build_fixture(root));
  DiskModel start(root);
  std::vector<fs::Event> log;
  fs::set_recorder([&](const fs::Event& e) { log.push_back(e); });
  QoDb* writer = qo_open_dev(root.c_str());
  ASSERT_NE(writer, nullptr);
  for (std::size_t i = 0; i < 3 * fs::kSyncEachUpTo; ++i) {
    const std::string id = std::to_string(100 + i);
    EXPECT_TRUE(run_sql(writer, "INSERT INTO t VALUES (" + id + ", '" + kLong1 + " of row " + id + "')"));
  }
  qo_close(writer);
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(run_sql(db, "BEGIN")) << qo_last_error();
  const std::size_t begun = log.size();
  fs::clear_recorder();
  qo_close(db);  // rolls back to the state of BEGIN
  const std::string state = observe(root).value_or("");
  ASSERT_NE(state.find(kLong1 + " of row 100"), std::string::npos) << state;

  auto is_sync_fs = [](const fs::Event& e) { return e.kind == fs::Event::Kind::SyncFs; };
  // The flush's sync of the blob files, and the end of the backup's blob
  // tree.
  ASSERT_EQ(std::count_if(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(begun), is_sync_fs), 2);
  // Opens each crash image of the log's first `begun` events; returns what
  // the images opened to that differs from `state`, after any blob file that
  // was linked into the backup before its data was durable.
  auto crash_states = [&](bool keep_sync_fs) {
    DiskModel model = start;
    std::vector<std::string> wrong;
    for (std::size_t i = 0; i < begun; ++i) {
      if (!keep_sync_fs && is_sync_fs(log[i])) continue;
      if (log[i].kind == fs::Event::Kind::Link && !model.data_durable(log[i].path)) {
        wrong.push_back("linked before durable: " + log[i].path);
      }
      model.apply(log[i]);
    }
    int n = 0;
    for (const Variant& v : kVariants) {
      const std::string img = dir.sub("img" + std::string(keep_sync_fs ? "k" : "d") + std::to_string(n++));
      DiskModel::write_image(model.image(v.entries, v.data), img);
      std::string error;
      const std::string seen = observe(img, &error).value_or("ERROR " + error);
      if (seen != state) wrong.push_back(std::string(v.name) + ": " + seen);
    }
    return std::make_pair(model.unsynced("blobs"), wrong);
  };
  const auto [unsynced, wrong] = crash_states(true);
  EXPECT_TRUE(unsynced.empty()) << unsynced.front();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  const auto [unsynced_without, wrong_without] = crash_states(false);
  EXPECT_FALSE(unsynced_without.empty());
  EXPECT_FALSE(wrong_without.empty()) << "without the sync, a power cut must be able to lose blob files";
}

}  // namespace
}  // namespace qo::reliability
