"""The library loaded by Python's ctypes (dlopen, as every Python host
does), with the address space limited (RLIMIT_AS) to what the process has
mapped plus a margin, its heap's free memory taken but a few KiB, at
margins below what CREATE INDEX and ORDER BY on 60,000
rows need, each run in a child process, on the thread that imported the
database and on a fresh thread whose first call into the library is the
statement. The child must end normally; the statement either succeeds or
fails with an out-of-memory text and leaves the database as it was, and
then succeeds with the limit lifted.

Usage: dlopen_out_of_memory.py LIBRARY. Prints "N passed, M failed".
"""
import ctypes
import os
import resource
import signal
import sys
import threading

ROWS = 60000
SAMPLES = 12
PARALLEL = 3
RESOLUTION = 256 << 10
TOP = 64 << 20
PAGE = 4096
RESERVE = 4096
OUT_OF_MEMORY = b"query resource limit exceeded: out of memory while "
RAN_WHOLE, FAILED_CLEANLY, WRONG = 0, 1, 2
STATEMENTS = [
    ("CREATE INDEX", b"CREATE INDEX ON t (b)"),
    ("ORDER BY", b"SELECT a, b FROM t ORDER BY b DESC, a"),
]
FINGERPRINT = [
    b"SELECT COUNT(*), SUM(a), SUM(c), MIN(b), MAX(b) FROM t",
    b"EXPLAIN SELECT a FROM t WHERE b = 'row 17'",
]

lib = ctypes.CDLL(sys.argv[1])
lib.qo_open_memory.restype = ctypes.c_void_p
lib.qo_import.restype = ctypes.c_void_p
lib.qo_import.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
lib.qo_export.restype = ctypes.c_void_p
lib.qo_export.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_size_t)]
lib.qo_query.restype = ctypes.c_void_p
lib.qo_query.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
lib.qo_current_tx.restype = ctypes.c_uint64
lib.qo_current_tx.argtypes = [ctypes.c_void_p]
lib.qo_last_error.restype = ctypes.c_char_p
lib.qo_string_free.argtypes = [ctypes.c_void_p]
lib.qo_close.argtypes = [ctypes.c_void_p]

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
# One malloc arena for every thread (M_ARENA_MAX), so that a new thread
# allocates from the same limited heap as the main thread.
libc.mallopt(ctypes.c_int(-8), ctypes.c_int(1))


def query(db, sql):
    """The result text, or None with the last error set."""
    r = lib.qo_query(db, sql)
    if not r:
        return None
    text = ctypes.string_at(r)
    lib.qo_string_free(r)
    return text


def fingerprint(db):
    parts = [str(lib.qo_current_tx(db)).encode()]
    for sql in FINGERPRINT:
        r = query(db, sql)
        if r is None:
            return b"failed: " + (lib.qo_last_error() or b"")
        parts.append(r)
    return b" | ".join(parts)


def address_space():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def soak_heap():
    """Takes every free byte of the heap but RESERVE, with the address space
    limited to what is mapped now, and returns that limit: a margin then
    gives a statement that much room (and the reserve), whatever the heap
    kept free from earlier work."""
    now = address_space()
    resource.setrlimit(resource.RLIMIT_AS, (now, resource.RLIM_INFINITY))
    reserve = libc.malloc(RESERVE)
    size = 1 << 20
    while size >= 8:
        while libc.malloc(size):
            pass
        size //= 2
    libc.free(reserve)
    return now


def limited(db, sql, margin, expected, before, after):
    """Runs sql under the limit; returns a child's answer."""
    r = None
    try:
        resource.setrlimit(resource.RLIMIT_AS, (soak_heap() + margin, resource.RLIM_INFINITY))
        r = lib.qo_query(db, sql)
    except MemoryError:
        pass  # the interpreter could not hold the answer; the last error tells
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    error = lib.qo_last_error()
    text = None
    if r:
        text = ctypes.string_at(r)
        lib.qo_string_free(r)
    if error is None:
        if text not in (None, expected) or fingerprint(db) != after:
            print(sql, "ran with another result", file=sys.stderr)
            return WRONG
        return RAN_WHOLE
    if not error.startswith(OUT_OF_MEMORY):
        print("failed with", error, file=sys.stderr)
        return WRONG
    if fingerprint(db) != before:
        print(sql, "failed but changed the database", file=sys.stderr)
        return WRONG
    if query(db, sql) != expected or fingerprint(db) != after:
        print(sql, "did not run as before once the limit was lifted", file=sys.stderr)
        return WRONG
    return FAILED_CLEANLY


def start_child(db, case, margin, fresh_thread):
    pid = os.fork()
    if pid != 0:
        return pid
    answer = [WRONG]

    def run():
        answer[0] = limited(db, margin=margin, **case)

    try:
        signal.alarm(60)
        if fresh_thread:
            t = threading.Thread(target=run)
            t.start()
            t.join()
        else:
            run()
    finally:
        sys.stderr.flush()
        os._exit(answer[0])


passed = failed = 0


def record(ok, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(what, file=sys.stderr)


def run_margins(db, name, case, fresh_thread, margins):
    """Whether each margin ran whole; records each child."""
    ran = []
    for first in range(0, len(margins), PARALLEL):
        batch = margins[first:first + PARALLEL]
        pids = [start_child(db, case, m, fresh_thread) for m in batch]
        for m, pid in zip(batch, pids):
            _, status = os.waitpid(pid, 0)
            code = os.waitstatus_to_exitcode(status)
            record(code in (RAN_WHOLE, FAILED_CLEANLY),
                   "%s on %s with %d KiB of room: the child ended with %d" %
                   (name, "a fresh thread" if fresh_thread else "the importing thread", m // 1024, code))
            ran.append(code == RAN_WHOLE)
    return ran


def find_need(db, name, case):
    lo, hi = 0, TOP
    if not run_margins(db, name, case, False, [hi])[0]:
        return 0
    while hi - lo > RESOLUTION:
        margins = [(lo + (hi - lo) * (i + 1) // (PARALLEL + 1)) // PAGE * PAGE for i in range(PARALLEL)]
        ran = run_margins(db, name, case, False, margins)
        hi = min([m for m, r in zip(margins, ran) if r] + [hi])
        lo = max([m for m, r in zip(margins, ran) if not r and m < hi] + [lo])
    return hi


def main():
    holder = {}

    def prepare():
        # On a thread of its own: the main thread's only call is the import.
        db = lib.qo_open_memory()
        assert query(db, b"CREATE TABLE t (a INTEGER, b TEXT, c INTEGER)") is not None
        for first in range(0, ROWS, 1000):
            values = ", ".join("(%d, 'row %d, %s', %d)" % (r, r * 7919 % ROWS, "short" if r % 3 == 0 else
                                                           "with a somewhat longer text", r % 6000)
                               for r in range(first, first + 1000))
            assert query(db, ("INSERT INTO t VALUES " + values).encode()) is not None
        n = ctypes.c_size_t()
        p = lib.qo_export(db, ctypes.byref(n))
        holder["image"] = ctypes.string_at(p, n.value)
        lib.qo_bytes_free(ctypes.c_void_p(p), n)
        lib.qo_close(db)
        for name, sql in STATEMENTS:
            copy = lib.qo_import(holder["image"], len(holder["image"]))
            before = fingerprint(copy)
            expected = query(copy, sql)
            holder[name] = dict(sql=sql, expected=expected, before=before, after=fingerprint(copy))
            lib.qo_close(copy)

    t = threading.Thread(target=prepare)
    t.start()
    t.join()
    db = lib.qo_import(holder["image"], len(holder["image"]))
    for name, _ in STATEMENTS:
        case = holder[name]
        need = find_need(db, name, case)
        record(need > 0, "%s never ran with %d MiB of room" % (name, TOP >> 20))
        if need == 0:
            continue
        slice_ = need // SAMPLES
        margins = [(i * slice_ + (i * 2654435761) % slice_ if i else 0) // PAGE * PAGE for i in range(SAMPLES)]
        for fresh_thread in (False, True):
            ran = run_margins(db, name, case, fresh_thread, margins)
            record(not ran[0], "%s ran without room" % name)
        print("%s runs whole from %d KiB of room" % (name, need // 1024))
    lib.qo_close(db)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


sys.exit(main())
