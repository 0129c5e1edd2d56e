"""Runs the benchmarks and prints one table: the micro-benchmarks of the main
road, and the end-to-end figures of the library (from Python and from C++)
beside its two baselines against the same local peer, a pure-Python client
(asyncio, websockets, json) and a bare Beast client, followed by the targets
and whether this run meets them.

    python bench/run.py --build-dir build/bench            the full run
    python bench/run.py --build-dir build/dev --smoke      tiny sizes, a few seconds

The build directory must hold bench/ostrel_bench_* and python/_ostrel_link*.
Exits non-zero when a benchmark fails, not when a target is missed."""

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
SOURCE_DIR = BENCH_DIR.parent

SIZES = {
    "full": {"count": 10_000, "warm_up": 500, "rows_per_job": 1_000_000, "jobs": 1, "result_rows": 1_000_000,
             "rounds": 3, "micro": [], "timeout": 600},
    "smoke": {"count": 100, "warm_up": 10, "rows_per_job": 2_000, "jobs": 1, "result_rows": 10_000,
              "rounds": 1, "micro": ["--smoke", "--benchmark_min_time=0.001"], "timeout": 30},
}


class Peer:
    """The benchmark peer in a process of its own; it ends when its input closes."""

    def __init__(self, wire, *options):
        self.process = subprocess.Popen([str(wire), "peer", *map(str, options)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the peer did not start")
        self.port = str(json.loads(line)["port"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def measure(command, timeout, environment=None):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=timeout,
                          env=environment)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))} failed ({done.returncode}):\n{done.stderr}")
    return json.loads(done.stdout)


def median(values):
    ordered = sorted(values)
    return ordered[(len(ordered) - 1) // 2]


def micro_figures(build, sizes):
    report = measure([build / "bench" / "ostrel_bench_micro", "--benchmark_format=json", *sizes["micro"]],
                     sizes["timeout"])
    figures = {}
    for entry in report["benchmarks"]:
        if entry.get("error_occurred"):
            raise RuntimeError(f"{entry['name']}: {entry.get('error_message')}")
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[entry["time_unit"]]
        figures[entry["name"].removesuffix("/manual_time")] = {"seconds": entry["real_time"] * scale,
                                  "bytes_per_s": entry.get("bytes_per_second"),
                                  "items_per_s": entry.get("items_per_second"),
                                  "memcpy_bytes_per_s": entry.get("memcpy_bytes_per_second"),
                                  "rows": int(entry.get("rows", 0))}
    return figures


def end_to_end_figures(build, sizes, rows_per_event):
    wire = build / "bench" / "ostrel_bench_wire"
    link = build / "bench" / "ostrel_bench_link"
    python = sys.executable
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(build / "python"), str(SOURCE_DIR / "python"), environment.get("PYTHONPATH", "")])
    timeout = sizes["timeout"]
    clients = {
        "python": [python, BENCH_DIR / "python_link_client.py"],
        "cpp": [link],
        "pure": [python, BENCH_DIR / "pure_python_client.py"],
        "bare": [wire],
    }
    mode_names = {"python": "{}", "cpp": "link-{}", "pure": "{}", "bare": "bare-{}"}

    def run(client, mode, port, *options):
        command = [*clients[client], mode_names[client].format(mode), "--port", port, *options]
        return measure(command, timeout, environment)

    # Every figure is taken in rounds that visit the clients in turn, so that a
    # change in the machine's load falls on all of them alike; a figure is the
    # median over its rounds.
    rounds = {client: {"rtt": [], "rows": [], "download": []} for client in clients}
    # Live data stream from one peer; round trips and downloads use one that sends none.
    streaming = Peer(wire, "--rows-per-job", sizes["rows_per_job"], "--rows-per-event", rows_per_event,
                     "--result-rows", sizes["result_rows"])
    quiet = Peer(wire, "--rows-per-job", 0, "--result-rows", sizes["result_rows"])
    try:
        for _ in range(sizes["rounds"]):
            for client in clients:
                rounds[client]["rtt"].append(run(client, "rtt", quiet.port, "--count", sizes["count"],
                                                 "--warm-up", sizes["warm_up"]))
            for client in clients:
                extra = ["--rows-per-event", rows_per_event] if client == "bare" else []
                rounds[client]["rows"].append(run(client, "rows", streaming.port, "--jobs", sizes["jobs"], *extra))
            # Each download in a fresh process, so that its memory starts from nothing.
            for client in clients:
                rounds[client]["download"].append(run(client, "download", quiet.port, "--result-rows",
                                                      sizes["result_rows"]))
    finally:
        streaming.close()
        quiet.close()

    def middle(client, figure, key):
        return median([taken[key] for taken in rounds[client][figure]])

    figures = {}
    for client in clients:
        downloads = rounds[client]["download"]
        figures[client] = {
            "rtt": {"median_us": middle(client, "rtt", "median_us"), "p99_us": middle(client, "rtt", "p99_us")},
            "rows": {"rows_per_s": middle(client, "rows", "rows_per_s")},
            "download": {"mb_per_s": middle(client, "download", "mb_per_s"),
                         "peak_bytes": max(d["peak_bytes"] for d in downloads),
                         "bytes": downloads[0]["bytes"],
                         "tracks_to_python_s": median([d.get("tracks_to_python_s", 0.0) for d in downloads])},
        }
    return figures


def number(value):
    """Three significant digits, from 100,000 on with a unit prefix."""
    for limit, unit, prefix in ((1e9, 1e9, " G"), (1e6, 1e6, " M"), (1e5, 1e3, " k")):
        if abs(value) >= limit:
            return f"{value / unit:.3g}{prefix}"
    return f"{value:.3g}" if abs(value) < 1000 else f"{value:,.0f}"


def byte_rate(value):
    return f"{value / 1e9:.3g} GB/s" if value >= 1e9 else f"{value / 1e6:.3g} MB/s"


def duration(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def build_type(build):
    with open(build / "CMakeCache.txt") as cache:
        for line in cache:
            if line.startswith("CMAKE_BUILD_TYPE:"):
                return line.split("=", 1)[1].strip()
    return "unknown"


def table(e2e, micro, sizes, rows_per_event, loads, build):
    lines = []
    cpus = os.cpu_count()
    payload_mb = e2e["cpp"]["download"]["bytes"] / 1e6
    lines.append(f"ostrel_link benchmarks: {build_type(build)} build, 127.0.0.1, {cpus} CPUs, "
                 f"load average {loads[0]:.2f} at start, {loads[1]:.2f} at end")
    lines.append(f"live data: {rows_per_event} rows x 3 values per event, {sizes['rows_per_job']:,} rows per job; "
                 f"result: {sizes['result_rows']:,} rows x 3 columns = {payload_mb:.1f} MB")
    lines.append("")
    row = "{:<44}{:>14}{:>14}{:>14}{:>14}"
    lines.append(row.format("end to end", "library (Py)", "library (C++)", "pure Python", "bare Beast"))
    order = ("python", "cpp", "pure", "bare")

    def add(label, values):
        lines.append(row.format(label, *values))

    add("round trip, median (us)", [number(e2e[c]["rtt"]["median_us"]) for c in order])
    add("round trip, p99 (us)", [number(e2e[c]["rtt"]["p99_us"]) for c in order])
    add("live-data rows per second", [number(e2e[c]["rows"]["rows_per_s"]) for c in order])
    add("result download + decode (MB/s)", [number(e2e[c]["download"]["mb_per_s"]) for c in order])
    add("peak memory, download + decode (MB)", [number(e2e[c]["download"]["peak_bytes"] / 1e6) for c in order])
    add("  as a multiple of the payload",
        [f"{e2e[c]['download']['peak_bytes'] / 1e6 / payload_mb:.2f}x" for c in order])
    add("  then get_tracks() into Python floats", [duration(e2e["python"]["download"]["tracks_to_python_s"]),
                                                   "", "", ""])
    lines.append("")

    micro_row = "{:<44}{:>14}{:>22}"
    lines.append(micro_row.format("micro-benchmarks (C++)", "time", "throughput"))
    labels = {
        "dispatch/live_data_rows_event": "dispatch: live-data rows event ({rows} rows)",
        "dispatch/job_done": "parse + dispatch: JOB_DONE",
        "serialise/job_start": "serialise: job-start request",
        "decode/dc_payload": "decode: DC payload ({rows:,} x 3)",
        "decode/eis_payload": "decode: impedance payload ({rows} rows, {megabytes:.1f} MB)",
        "format/error_object": "format: error object",
    }
    for name, label in labels.items():
        figure = micro[name]
        bytes_per_s = figure["bytes_per_s"]
        label = label.format(rows=figure["rows"], megabytes=(bytes_per_s or 0) * figure["seconds"] / 1e6)
        if name.startswith("decode/"):
            throughput = byte_rate(bytes_per_s)
        elif name == "dispatch/live_data_rows_event":
            throughput = f"{number(figure['items_per_s'])} rows/s"
        else:
            throughput = f"{number(figure['items_per_s'])} /s"
        lines.append(micro_row.format(label, duration(figure["seconds"]), throughput))
        if name == "decode/dc_payload":
            memcpy_seconds = figure["seconds"] * bytes_per_s / figure["memcpy_bytes_per_s"]
            lines.append(micro_row.format("  memcpy of the same bytes, interleaved", duration(memcpy_seconds),
                                          byte_rate(figure["memcpy_bytes_per_s"])))
    lines.append("")

    rtt = {c: e2e[c]["rtt"]["median_us"] for c in order}
    rows = {c: e2e[c]["rows"]["rows_per_s"] for c in order}
    decode = micro["decode/dc_payload"]["bytes_per_s"] / micro["decode/dc_payload"]["memcpy_bytes_per_s"]
    peak = {c: e2e[c]["download"]["peak_bytes"] / e2e[c]["download"]["bytes"] for c in ("python", "cpp")}
    targets = [
        ("round trip from Python <= 1.3x bare Beast (median)", f"{rtt['python'] / rtt['bare']:.2f}x",
         rtt["python"] <= 1.3 * rtt["bare"]),
        ("round trip from Python >= 5x faster than pure Python", f"{rtt['pure'] / rtt['python']:.2f}x",
         rtt["pure"] >= 5 * rtt["python"]),
        ("rows into a Python callback >= 10x pure Python", f"{rows['python'] / rows['pure']:.2f}x",
         rows["python"] >= 10 * rows["pure"]),
        ("rows into a C++ handler within 2x of bare Beast", f"{rows['bare'] / rows['cpp']:.2f}x slower",
         rows["cpp"] * 2 >= rows["bare"]),
        ("DC decode >= half of memcpy speed", f"{decode:.2f} of memcpy", decode >= 0.5),
        ("peak memory from Python <= 2x payload", f"{peak['python']:.2f}x", peak["python"] <= 2.0),
        ("peak memory from C++ <= 2x payload", f"{peak['cpp']:.2f}x", peak["cpp"] <= 2.0),
    ]
    target_row = "{:<58}{:>18}{:>8}"
    lines.append(target_row.format("targets", "measured", "met"))
    for label, measured, met in targets:
        lines.append(target_row.format(label, measured, "yes" if met else "no"))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=SOURCE_DIR / "build" / "bench")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that everything runs")
    parser.add_argument("--rows-per-event", type=int, default=10)
    arguments = parser.parse_args()
    build = arguments.build_dir.resolve()
    sizes = SIZES["smoke" if arguments.smoke else "full"]

    load_at_start = os.getloadavg()[0]
    micro = micro_figures(build, sizes)
    e2e = end_to_end_figures(build, sizes, arguments.rows_per_event)
    print(table(e2e, micro, sizes, arguments.rows_per_event, (load_at_start, os.getloadavg()[0]), build))


if __name__ == "__main__":
    main()
