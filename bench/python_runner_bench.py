"""The Python op path against the interpreter floor.

    python3 bench/python_runner_bench.py --bin BIN_DIR [--native RUNNER] [--jobs N] [--rounds R]

Each round runs, one after the other: N spawns of the floor
(/usr/bin/python3 -I -S -c 'import json', standard streams on /dev/null,
waited for), a velto-ex --stop-when-empty drain of N trivial Python ops with
the one-shot runner, the floor again, the same drain with the warm runner,
and the empty-queue run of each mode; with --native, also the drain with
that native runner (a C program printing a fixed result), whose cost per job
is the worker's own, so that the runner's part can be told apart. A job's cost is (drain - empty run) / N;
each ratio is taken within its round against the floor pass just before it,
and the median over the rounds is reported. The op is a method of a package
without imports, installed into the extension folder beforehand. Peak RSS:
the worker's and the warm runner's high-water marks (VmHWM, sampled every
5 ms) and the floor interpreter's maximum resident set.

Prints markdown table rows on standard output; exits 1 when a job does not
end COMPLETE.
"""
import argparse
import getpass
import grp
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FLOOR = ["/usr/bin/python3", "-I", "-S", "-c", "import json"]


def spawn_wait(argv, env=None):
    """Wall seconds and max RSS (kB) of one child, streams on /dev/null."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env if env is not None else os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_DUP2, 1, 2)])
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit(f"{argv} failed with wait status {status}")
    return time.perf_counter() - start, usage.ru_maxrss


def floor_pass(n):
    total, rss = 0.0, 0
    for _ in range(n):
        seconds, maxrss = spawn_wait(FLOOR)
        total += seconds
        rss = max(rss, maxrss)
    return total, rss


def vm_hwm(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def is_warm_runner(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"--warm" in f.read().split(b"\0")
    except OSError:
        return False


class Workspace:
    def __init__(self, bin_dir, root):
        self.bin = bin_dir
        self.root = root
        self.work = os.path.join(root, "work")
        self.ops = os.path.join(root, "ops")
        os.makedirs(self.work)
        self.install_trivial_op()

    def install_trivial_op(self):
        os.makedirs(os.path.join(self.ops, "trivial_ops"))
        with open(os.path.join(self.ops, "trivial_ops", "__init__.py"), "w") as f:
            f.write("class Trivial:\n    def echo(self, *args, **kwargs):\n"
                    "        return {'args': list(args), 'kwargs': kwargs}\n")
        os.makedirs(os.path.join(self.ops, "trivial_ops-1.0.dist-info"))
        with open(os.path.join(self.ops, "trivial_ops-1.0.dist-info", "METADATA"), "w") as f:
            f.write("Metadata-Version: 2.1\nName: trivial-ops\nVersion: 1.0\n\n")

    def env(self, mode, runner=None):
        config = os.path.join(self.root, f"config-{mode}.ini")
        with open(config, "w") as f:
            f.write("[config-default]\n"
                    f"queue.path = {self.work}\nstore.path = {self.work}\n"
                    f"service_user = {getpass.getuser()}\n"
                    f"service_group = {grp.getgrgid(os.getgid()).gr_name}\n"
                    f"frozen_ops_runner_exe = {runner or self.bin + '/velto-ops-runner'}\n"
                    f"frozen_pip_exe = {self.bin}/pip-installer\n"
                    f"ops_install_path = {self.ops}\nfrozen_tmp_dir = {self.root}\n"
                    "worker.log.config = logging/agent-worker-win.yaml\n"
                    f"ops_runner_mode = {'oneshot' if mode == 'native' else mode}\n")
        return dict(os.environ, WORK_PATH=self.work, VELTO_CONFIG_FILE=config)

    def submit(self, n, env):
        ids = []
        for _ in range(n):
            out = subprocess.run([f"{self.bin}/velto-jobs", "submit", "--package", "trivial-ops>=1",
                                  "--class", "trivial_ops.Trivial", "--method", "echo",
                                  "--args", "[1]"], env=env, check=True, capture_output=True,
                                 text=True)
            ids.append(out.stdout.strip())
        return ids

    def drain(self, mode, ids, env):
        """Wall seconds, worker peak RSS and warm runner peak RSS (kB)."""
        argv = [f"{self.bin}/velto-ex", "--stop-when-empty", "--worker_id", f"bench-{mode}"]
        log = open(os.path.join(self.root, f"worker-{mode}.log"), "w")
        start = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=log)
        peaks = {"worker": 0, "warm": 0}
        done = threading.Event()

        def sample():
            while not done.is_set():
                peaks["worker"] = max(peaks["worker"], vm_hwm(proc.pid))
                for child in children(proc.pid):
                    if is_warm_runner(child):
                        peaks["warm"] = max(peaks["warm"], vm_hwm(child))
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        status = proc.wait()
        seconds = time.perf_counter() - start
        done.set()
        sampler.join()
        log.close()
        if status != 0:
            sys.exit(f"velto-ex ({mode}) failed with status {status}")
        for job_id in ids:
            with open(os.path.join(self.work, "store", f"raw-{job_id}")) as f:
                record = json.load(f)
            if record.get("status") != "COMPLETE":
                sys.exit(f"job {job_id} ({mode}) ended as {json.dumps(record)[:500]}")
        return seconds, peaks["worker"], peaks["warm"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--jobs", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--native")
    o = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velto-pyrunner-") as root:
        ws = Workspace(os.path.abspath(o.bin), root)
        ratios = {"oneshot": [], "warm": []}
        per_job = {"oneshot": [], "warm": [], "native": []}
        runner_part = {"oneshot": [], "warm": []}
        floors, floor_rss = [], 0
        rss = {"oneshot": 0, "warm": 0, "warm_runner": 0}
        for _ in range(o.rounds):
            native = 0.0
            if o.native:
                env = ws.env("native", os.path.abspath(o.native))
                ids = ws.submit(o.jobs, env)
                seconds, _, _ = ws.drain("native", ids, env)
                empty, _, _ = ws.drain("native", [], env)
                native = (seconds - empty) / o.jobs
                per_job["native"].append(native)
            for mode in ("oneshot", "warm"):
                env = ws.env(mode)
                ids = ws.submit(o.jobs, env)
                floor, maxrss = floor_pass(o.jobs)
                floor_rss = max(floor_rss, maxrss)
                seconds, worker_rss, warm_rss = ws.drain(mode, ids, env)
                empty, _, _ = ws.drain(mode, [], env)
                job = (seconds - empty) / o.jobs
                per_job[mode].append(job)
                floors.append(floor / o.jobs)
                ratios[mode].append(job / (floor / o.jobs))
                runner_part[mode].append((job - native) / (floor / o.jobs))
                rss[mode] = max(rss[mode], worker_rss)
                if mode == "warm":
                    rss["warm_runner"] = max(rss["warm_runner"], warm_rss)

    ms = lambda s: f"{s * 1000:.1f} ms"  # noqa: E731
    floor = statistics.median(floors)
    one = statistics.median(ratios["oneshot"])
    warm = statistics.median(ratios["warm"])
    n, r = o.jobs, o.rounds
    print(f"| one-shot runner: a trivial Python op through velto-ex, per job, over the floor "
          f"(`python3 -I -S -c 'import json'`) | {one:.2f}× | {ms(statistics.median(per_job['oneshot']))}"
          f" a job, floor {ms(floor)}; median of {r} rounds of {n} jobs; goal ≤ 1.3× |")
    print(f"| warm runner: the same drain, speed over the floor | {1 / warm:.1f}× | "
          f"{ms(statistics.median(per_job['warm']))} a job, floor {ms(floor)}; median of {r} rounds; "
          f"goal ≥ 3×, moonshot ≥ 10× |")
    if o.native:
        own = statistics.median(per_job["native"])
        print(f"| the runner's part: (drain − native drain) per job over the floor, one-shot / warm | "
              f"{statistics.median(runner_part['oneshot']):.2f}× / "
              f"{statistics.median(runner_part['warm']):.2f}× | the worker's own cost (native "
              f"fixed-result runner) {ms(own)} a job; medians of per-round ratios |")
    print(f"| peak RSS: worker (one-shot / warm), warm runner, bare interpreter | "
          f"{rss['warm_runner'] / 1024:.1f} MiB warm runner | worker {rss['oneshot'] / 1024:.1f} / "
          f"{rss['warm'] / 1024:.1f} MiB, floor interpreter {floor_rss / 1024:.1f} MiB |")


if __name__ == "__main__":
    main()
