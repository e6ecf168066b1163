"""Prints the markdown table of one benchmark run.

    report.py RESULTS_DIR

RESULTS_DIR holds what scripts/bench.sh collected: machine.json, micro.json,
scans.json and pg.json (Google Benchmark's JSON output, repetitions included),
pg-peers.json (bench/pg_peers.py), and for each whole-process run (native,
python) NAME.json from velto_drain_bench; NAME.note says why a part did not
run. Every row that compares is a median of rounds, ratios per round.
"""
import json
import os
import sys


def load(results, name):
    path = os.path.join(results, name + ".json")
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    return None


def note(results, name):
    path = os.path.join(results, name + ".note")
    if os.path.exists(path):
        with open(path) as f:
            return " ".join(f.read().split()).replace("|", "/")
    return "not run"


def duration(seconds):
    """A duration in the unit that suits it, to three significant digits."""
    seconds = float(f"{seconds:.3g}")
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if abs(seconds) >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def median(values):
    values = sorted(values)
    n = len(values)
    if n == 0:
        return None
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def benchmark_seconds(entry):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
    return entry["real_time"] * scale


STEPS = (("queue_item_us", "queue_item"), ("get_next_item_us", "get_next_item"),
         ("delete_item_us", "delete_item"), ("get_us", "get"), ("update_us", "update"))


class Runs:
    """The repetitions of every Google Benchmark case, by name."""

    def __init__(self, output):
        self.by_name = {}
        for entry in output["benchmarks"] if output else []:
            if entry.get("run_type", "iteration") == "iteration":
                self.by_name.setdefault(entry["name"], []).append(entry)

    def get(self, name):
        return self.by_name.get(name)

    def seconds(self, name):
        runs = self.get(name)
        return median([benchmark_seconds(e) for e in runs]) if runs else None

    def counter(self, name, key):
        return median([e[key] for e in self.get(name) if key in e])

    def steps(self, name):
        entries = self.get(name)
        return ", ".join(f"{label} {duration(self.counter(name, key) * 1e-6)}"
                         for key, label in STEPS if key in entries[0])

    def ratio(self, name, base, key):
        """The median over repetitions of counter `key` of `name` over `base`'s."""
        pairs = {}
        for label, which in ((name, 0), (base, 1)):
            for e in self.get(label) or []:
                pairs.setdefault(e.get("repetition_index", 0), [None, None])[which] = e.get(key)
        return median([a / b for a, b in pairs.values() if a is not None and b])

    def failed(self, name):
        return next((e for e in self.get(name) or [] if e.get("error_occurred")), None)


def case_row(runs, name, label, detail=""):
    if runs.get(name) is None:
        return (label, "not run", "")
    failed = runs.failed(name)
    if failed:
        return (label, "failed", failed.get("error_message", ""))
    return (label, duration(runs.seconds(name)), detail or runs.steps(name))


def reps_label(runs, name):
    return f"median of {len(runs.get(name) or [])}"


def cycle_rows(runs, case, title, sizes, scans=()):
    """Rows of a queue cycle at several sizes, each with its take against the smallest's."""
    rows = []
    base = f"{case}/{sizes[0]}"
    for n in sizes:
        name = f"{case}/{n}"
        if runs.get(name) is None or runs.failed(name):
            rows.append(case_row(runs, name, f"{title}, {n:,} waiting: {CYCLE}"))
            continue
        detail = runs.steps(name)
        if n != sizes[0] and runs.get(base) and not runs.failed(base):
            ratio = runs.ratio(name, base, "get_next_item_us")
            detail += (f"; get_next_item at {n:,} / at {sizes[0]:,}: {ratio:.2f}× "
                       f"(median of per-repetition ratios)")
        found = [f"{label} {duration(runs.seconds(f'{scan}/{n}'))}"
                 for scan, label in scans if runs.get(f"{scan}/{n}")]
        if found:
            detail += "; a scan of this directory costs " + ", ".join(found)
        rows.append((f"{title}, {n:,} waiting: {CYCLE} ({reps_label(runs, name)})",
                     duration(runs.seconds(name)), detail))
    return rows


CYCLE = "queue_item + get_next_item + delete_item"


def micro_rows(runs):
    rows = [case_row(runs, "BM_InMemoryQueueCycle",
                     f"In-memory queue: {CYCLE} ({reps_label(runs, 'BM_InMemoryQueueCycle')})")]
    rows += cycle_rows(runs, "BM_FilesystemQueueCycle", "File queue", (10, 1000, 10000, 100000),
                       (("BM_ScanQueueDirectory/list", "list"),
                        ("BM_ScanQueueDirectory/list_and_stat", "list + stat of every file")))
    return rows


def tail_rows(runs):
    rows = []
    if runs.get("BM_FileJobStoreGetUpdate"):
        rows.append(case_row(runs, "BM_FileJobStoreGetUpdate",
                             "JobStore.get + update, file store"))
    if runs.get("BM_AtomicWriteWithoutFsync"):
        rows.append(case_row(runs, "BM_AtomicWriteDurable",
                             "atomically_write_file, typical job record (file and directory "
                             "flushed)",
                             "the same write without its two fsyncs "
                             f"{duration(runs.seconds('BM_AtomicWriteWithoutFsync'))}"))
    for name, label in (("BM_PrettyJsonStrJobRecord", "pretty_json_str"),
                        ("BM_LoadsJobRecord", "loads")):
        if runs.get(name):
            rows.append(case_row(runs, name, f"{label}, typical job record",
                                 f"{int(runs.counter(name, 'record_bytes'))} bytes"))
    run_name, spawn_name = "BM_ProcessRunFixedRunner/real_time", "BM_SpawnFixedRunner/real_time"
    if runs.get(run_name) and runs.get(spawn_name):
        rows.append(("One op-runner process (native runner): bedrune::process::run",
                     duration(runs.seconds(run_name)),
                     f"floor: posix_spawn + blocking waitpid {duration(runs.seconds(spawn_name))}"))
    for name, label in (("Prefixed", "key under the service prefix"),
                        ("Bare", "bare key, after three misses"),
                        ("Default", "key from the defaults table")):
        name = f"ConfigFixture/BM_FileConfigGet{name}"
        if runs.get(name):
            rows.append(case_row(runs, name, f"FileConfig.get, {label}", " "))
    return rows


def pg_rows(results):
    pg = load(results, "pg")
    if pg is None:
        return [(f"PostgreSQL queue: {CYCLE}", "not run", note(results, "pg"))]
    return cycle_rows(Runs(pg), "BM_PostgresQueueCycle", "PostgreSQL queue", (10, 1000, 10000))


def rate(jobs, seconds):
    return f"{jobs / seconds:,.0f} jobs/s"


def peer_rows(results):
    report = load(results, "pg-peers")
    title = "PostgreSQL take + delete throughput beside the peer queues"
    if report is None:
        return [(title, "not run", note(results, "pg-peers"))]
    rows = []
    peers = report["peers"]
    installed = os.path.exists(os.path.join(results, "pg-peers-install.note"))
    for run in report["runs"]:
        n, w = run["jobs"], run["workers"]
        ours = run["seconds"].get("velto", [])
        label = (f"PostgreSQL drain, {n:,} waiting, {w} worker{'s' if w > 1 else ''}: "
                 f"take + delete (median of {len(ours)} rounds)")
        if run["errors"].get("velto") or not ours:
            rows.append((label, "failed", run["errors"].get("velto", "")))
            continue
        parts = []
        best_peer = [0.0] * len(ours)
        for name, version in peers.items():
            seconds = run["seconds"].get(name, [])
            if run["errors"].get(name) or not seconds:
                parts.append(f"{name} {version} failed: {run['errors'].get(name, '')}")
                continue
            parts.append(f"{name} {version} {rate(n, median(seconds))}")
            for r, s in enumerate(seconds[:len(ours)]):
                best_peer[r] = max(best_peer[r], n / s)
        if any(best_peer):
            ratio = median([(n / s) / b for s, b in zip(ours, best_peer) if b])
            parts.append(f"ours / the faster peer: {ratio:.2f}× (median of per-round ratios)")
        elif installed or not peers:
            parts.append("peers " + note(results, "pg-peers-install"))
        rows.append((label, rate(n, median(ours)), "; ".join(parts)))
    return rows


def per_job(seconds, jobs):
    return duration(seconds / jobs)


def drain_rows(results, name, title, floors):
    """Rows of one whole-process run; `floors` maps a floor's name to its label."""
    run = load(results, name)
    if run is None:
        return [(title, "not run", note(results, name))], None
    rounds = run["rounds"]
    sizes = run["jobs"]
    spawns = run["floor_spawns"]
    count = f"median of {len(rounds)} rounds"
    # Busy time: the drain less the run with an empty queue of the same round.
    busy = {n: [r["drain_seconds"][str(n)] - r["empty_run_seconds"] for r in rounds]
            for n in sizes}
    rows = []
    for n in sizes:
        whole = median([r["drain_seconds"][str(n)] for r in rounds])
        rows.append((f"{title}, {n:,} jobs: whole run, spawn to exit ({count})", rate(n, whole),
                     f"busy time per job (drain less the empty-queue run of its round) "
                     f"{per_job(median(busy[n]), n)}"))
    rows.append((f"{title}: start + stop with an empty queue ({count})",
                 duration(median([r["empty_run_seconds"] for r in rounds])), ""))
    if len(sizes) > 1:
        small, large = min(sizes), max(sizes)
        ratio = median([(b / large) / (a / small) for a, b in zip(busy[small], busy[large])])
        rows.append((f"{title}: busy time per job at {large:,} / at {small:,}",
                     f"{ratio:.2f}×", "median of per-round ratios; the queue's depth is "
                     "what differs"))
    for floor, label in floors.items():
        if floor not in rounds[0]["floors"]:
            continue
        each = [r["floors"][floor] / spawns for r in rounds]
        rows.append((f"floor: {label} ({spawns:,} times per round, {count})",
                     f"{duration(median(each))} each", ""))
    return rows, run


def own_cost_rows(run, title, over, label):
    """What the worker adds per job over one spawn of the floor `over`, per size."""
    rows = []
    spawns = run["floor_spawns"]
    for n in run["jobs"]:
        own = [(r["drain_seconds"][str(n)] - r["empty_run_seconds"]) / n -
               r["floors"][over] / spawns for r in run["rounds"]]
        rows.append((f"{title}, {n:,} jobs: the worker's own cost per job over {label}",
                     duration(median(own)),
                     "busy time per job less one floor spawn, per round; median"))
    return rows


def main():
    results = sys.argv[1]
    machine = load(results, "machine") or {}
    rows = [("Machine", f"{machine.get('cores', '?')} CPUs (nproc)",
             f"load average {machine.get('load', '?')} at start; {machine.get('build', '')}")]
    micro = load(results, "micro")
    runs = Runs(micro)
    runs.by_name.update(Runs(load(results, "scans")).by_name)
    if micro is None:
        rows.append(("Micro benchmarks", "not run", note(results, "micro")))
    else:
        rows += micro_rows(runs)
    rows += pg_rows(results)
    rows += peer_rows(results)
    rows += tail_rows(runs)

    memory = []
    empty = None
    native_title = "velto-ex drain, native runner"
    python_title = "velto-ex drain, velto-ops-runner + Python op"
    drain, run = drain_rows(results, "native", native_title,
                            {"native": "the native runner spawned"})
    rows += drain
    runs_of = []
    if run is not None:
        rows += own_cost_rows(run, native_title, "native", "the native runner spawned")
        runs_of.append(("native", run))
    drain, run = drain_rows(results, "python", python_title,
                            {"interpreter": "the embedded interpreter started",
                             "runner": "velto-ops-runner spawned"})
    rows += drain
    if run is not None:
        spawns = run["floor_spawns"]
        script = [(r["floors"]["runner"] - r["floors"]["interpreter"]) / spawns
                  for r in run["rounds"]]
        rows.append(("velto-ops-runner's own work per job: velto-ops-runner spawned less the "
                     "embedded interpreter started", duration(median(script)),
                     "loading the protocol module, checking the package, importing and calling "
                     "the op; not the worker's; median of per-round differences"))
        rows += own_cost_rows(run, python_title, "runner", "velto-ops-runner spawned")
        runs_of.append(("Python", run))
    for kind, run in runs_of:
        largest = max(run["jobs"])
        memory.append((f"{kind} drains", run["worker_peak_rss_kb"] / 1024,
                       run["worker_maxrss_kb"] / 1024))
        empty = run["empty_peak_rss_kb"] / 1024
        rows.append((f"{'Native' if kind == 'native' else kind} drain of {largest:,} jobs: log "
                     "written per job", f"{run['log_bytes'] / largest:,.0f} bytes",
                     f"{run['log_lines'] / largest:,.1f} lines"))
    if memory:
        detail = "; ".join(f"{label} {own:.1f} MiB (kernel figure for it and its op runners, "
                           f"the largest of them: {largest:.1f} MiB)"
                           for label, own, largest in memory)
        rows.append(("Peak RSS of velto-ex", f"{max(own for _, own, _ in memory):.1f} MiB",
                     f"{detail}; start and stop with an empty queue {empty:.1f} MiB"))

    print("| Benchmark | Result | Detail |")
    print("|---|---|---|")
    for label, result, detail in rows:
        print(f"| {label} | {result} | {detail} |")


if __name__ == "__main__":
    main()
