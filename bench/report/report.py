#!/usr/bin/env python3
"""Side-by-side report: runs every workload of the benchmark programs in its
own process (one Google Benchmark filter per process), reads the median time
from the JSON output and the peak resident memory of that process from
wait4(), and prints one table: ours, the peer (SQLite, or the physical
reference for costs the design fixes), their ratio, and both peaks.

usage: report.py BUILD_DIR [--reps N] [--only SUBSTRING]
"""
import json
import os
import subprocess
import sys
import tempfile

# (group, label, program, ours filter, peer filter, repetitions)
WORKLOADS = [
    ("execution, in memory, 1,000,000 rows", w, "exec_bench", f"Ours/{w}", f"SQLite/{w}", 5)
    for w in ["point_select_by_id", "scan_filter_unindexed", "count_star", "group_by_sum_avg",
              "order_unindexed_limit10", "order_by_id_limit10_offset100", "join_100k_x_100k"]
] + [
    ("k IN (list), in memory: both sides take the statement's text each time", w, "exec_bench", f"Ours/{w}",
     f"SQLite/{w}", 3)
    for w in ["in_80k_rows_40k_items", "in_80k_rows_40k_items_indexed", "in_20k_rows_100k_items",
              "in_20k_rows_100k_items_indexed", "in_200k_rows_1m_items"]
] + [
    ("C interface, in memory, 1,000,000 rows, JSON out", w, "capi_bench", f"Ours/{w}", f"SQLite/{w}", 5)
    for w in ["PointSelect", "ScanFilter", "ScanAll", "Insert", "ImportDump"]
] + [
    ("C interface, first run of a prepared statement vs qo_query_params of the same", label, "capi_bench",
     f"Ours/{w}Prepared/100000", f"Ours/{w}Params/100000", 5)
    for w, label in [("WideSelect", "SELECT of 100,000 items"), ("InList", "IN list of 100,000 parameters")]
] + [
    ("workspace vs SQLite file (synchronous=FULL, rollback journal)", "BulkLoad 1M rows, one tx",
     "workspace_bench", "Ours/BulkLoad", "SQLite/BulkLoad", 3),
    ("workspace vs SQLite file (synchronous=FULL, rollback journal)", "1,000 INSERTs, tx each",
     "workspace_bench", "Ours/InsertTx", "SQLite/InsertTx", 3),
    ("workspace vs SQLite file (synchronous=FULL, rollback journal)", "open + point query (cold process)",
     "workspace_bench", "Ours/OpenPoint", "SQLite/OpenPoint", 5),
    ("workspace vs SQLite file (synchronous=FULL, rollback journal)", "1 INSERT, no tx, 100k indexed rows",
     "workspace_bench", "Ours/InsertAuto", "SQLite/InsertAuto", 5),
    ("workspace vs SQLite file (synchronous=FULL, rollback journal)", "1 INSERT, no tx, 1,000 rows, no index",
     "workspace_bench", "Ours/InsertSmall", "SQLite/InsertSmall", 5),
    ("image vs sqlite3_serialize / deserialize (256 MiB)", "export", "workspace_bench", "Ours/Export",
     "SQLite/Export", 5),
    ("image vs sqlite3_serialize / deserialize (256 MiB)", "import", "workspace_bench", "Ours/Import",
     "SQLite/Import", 5),
    ("costs the design fixes, vs their physical reference", "export 256 MiB vs memcpy",
     "workspace_bench", "Ours/Export", "Ref/Memcpy256", 5),
    ("costs the design fixes, vs their physical reference", "open image 256 MiB vs file copy",
     "workspace_bench", "Ours/OpenImage", "Ref/CopyImage", 5),
    ("costs the design fixes, vs their physical reference", "workspace BEGIN vs cp + fsync",
     "workspace_bench", "Ours/BeginWorkspace", "Ref/CpSync", 5),
    ("costs the design fixes, vs their physical reference", "UPDATE by id, 16 MiB db vs memcpy",
     "exec_write_bench", "BM_UpdateById/16", "BM_Memcpy/16", 5),
    ("costs the design fixes, vs their physical reference", "cold open + point query vs read of its manifest",
     "workspace_bench", "Ours/OpenPoint", "Ref/OpenRead", 5),
    ("costs the design fixes, vs their physical reference", "manifest write, 1M pairs vs memcpy",
     "workspace_bench", "Ours/ManifestWrite", "Ref/ManifestMemcpy", 5),
    ("costs the design fixes, vs their physical reference", "manifest read, 1M pairs vs memcpy",
     "workspace_bench", "Ours/ManifestRead", "Ref/ManifestMemcpy", 5),
]

# Transactions over many blob files: a workspace of 20,000 texts longer than
# 16 bytes (20,000 blob files, about 84 MB on disk).
BLOB_GROUP = "workspace with 20,000 blob files vs SQLite file with the same rows (synchronous=FULL) and cp + fsync"
WORKLOADS += [
    (BLOB_GROUP, "BEGIN, INSERT, COMMIT (one row)", "workspace_bench", "Ours/BlobTx", "SQLite/BlobTx", 3),
    (BLOB_GROUP, "BEGIN vs cp + fsync of its files", "workspace_bench", "Ours/BeginBlobs", "Ref/CpSyncBlobs", 3),
]

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def measure(build, program, name, reps):
    exe = os.path.join(build, "bench", program)
    with tempfile.TemporaryDirectory() as tmp:
        out_path = os.path.join(tmp, "out.json")
        args = [exe, f"--benchmark_filter=^{name}(/iterations:[0-9]+)?(/real_time)?$", f"--benchmark_out={out_path}",
                "--benchmark_out_format=json", f"--benchmark_repetitions={reps}",
                "--benchmark_report_aggregates_only=true"]
        with open(os.path.join(tmp, "log"), "w+b") as log:
            pid = os.fork()
            if pid == 0:
                try:
                    os.dup2(log.fileno(), 1)
                    os.dup2(log.fileno(), 2)
                    os.execv(exe, args)
                finally:
                    os._exit(127)
            # wait4 gives this one child's own rusage: its peak resident set.
            _, status, usage = os.wait4(pid, 0)
            if os.waitstatus_to_exitcode(status) != 0 or not os.path.exists(out_path):
                log.seek(0)
                sys.stderr.write(f"{program} {name} failed:\n{log.read().decode(errors='replace')}\n")
                return None, usage.ru_maxrss, None
        try:
            with open(out_path) as f:
                doc = json.load(f)
        except ValueError:
            sys.stderr.write(f"{program} {name}: no benchmark matched or unreadable output\n")
            return None, usage.ru_maxrss, None, None
    median = None
    single = None
    rate = None  # bytes per second of the median (or single) run, when the benchmark counts bytes
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred"):
            sys.stderr.write(f"{program} {name}: {b.get('error_message')}\n")
            return None, usage.ru_maxrss, None
        t = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            median = t
            rate = b.get("bytes_per_second", rate)
        elif b.get("run_type") == "iteration":
            single = t
            rate = rate if median is not None else b.get("bytes_per_second", rate)
    if median is None and single is None:
        sys.stderr.write(f"{program} {name}: no result\n")
    return (median if median is not None else single), usage.ru_maxrss, rate


def fmt_time(ns):
    if ns is None:
        return "failed"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}" if ns / scale < 100 else f"{ns / scale:.0f} {unit}"
    return f"{ns:.0f} ns"


# Loads of t (id INT PRIMARY KEY, name TEXT) in memory through the C
# interface, outside any transaction: against SQLite with the same schema,
# and against our own load of the same table without the constraint.
LOAD_GROUP = "loads, in memory, t (id INT PRIMARY KEY, name TEXT), 1,000,000 rows"
WORKLOADS += [
    (LOAD_GROUP, "one by one, prepared", "capi_bench", "Ours/LoadOne/1000000", "SQLite/LoadOne/1000000", 3),
    (LOAD_GROUP, "one by one: PRIMARY KEY / none", "capi_bench", "Ours/LoadOne/1000000",
     "Ours/LoadOneNoPK/1000000", 3),
    (LOAD_GROUP, "1,000-row INSERTs", "capi_bench", "Ours/LoadMulti/1000000", "SQLite/LoadMulti/1000000", 3),
    (LOAD_GROUP, "1,000-row INSERTs: PRIMARY KEY / none", "capi_bench", "Ours/LoadMulti/1000000",
     "Ours/LoadMultiNoPK/1000000", 3),
]


def main():
    argv = sys.argv[1:]
    if not argv:
        sys.exit(__doc__)
    build = argv[0]
    reps_override = None
    only = None
    i = 1
    while i < len(argv):
        if argv[i] == "--reps":
            reps_override = int(argv[i + 1])
            i += 2
        elif argv[i] == "--only":
            only = argv[i + 1]
            i += 2
        else:
            sys.exit(__doc__)
    header = f"{'workload':<36} {'ours':>10} {'peer':>10} {'ratio':>7} {'ours MiB':>9} {'peer MiB':>9}"
    lines = []
    group = None
    cache = {}
    for g, label, program, ours, peer, reps in WORKLOADS:
        if only and only not in label and only not in program:
            continue
        if reps_override is not None:
            reps = reps_override
        if g != group:
            group = g
            print(f"\n{g}", flush=True)
            print(header, flush=True)
            print("-" * len(header), flush=True)
            lines.append(f"\n{g}\n{header}\n{'-' * len(header)}")
        results = []
        for name in (ours, peer):
            key = (program, name)
            if key not in cache:
                cache[key] = measure(build, program, name, reps)
            results.append(cache[key])
        (ot, orss, orate), (pt, prss, prate) = results
        ratio = f"{ot / pt:.3f}" if ot and pt else "-"
        line = (f"{label:<36} {fmt_time(ot):>10} {fmt_time(pt):>10} {ratio:>7} "
                f"{orss / 1024:>9.1f} {prss / 1024:>9.1f}")
        if orate and prate:
            line += f"   {orate / 1e6:.0f} MB/s vs {prate / 1e6:.0f} MB/s"
        print(line, flush=True)
        lines.append(line)
    print("\nmedian wall time per operation; ratio = ours / peer (below 1: faster); "
          "MiB = peak resident set of the process that ran the workload (setup included); "
          "MB/s (ours vs peer) where a workload counts the bytes it handles")


if __name__ == "__main__":
    main()
