"""Runs the benchmarks and prints one table: the micro-benchmarks of the main
road, and the end-to-end figures of the library (from Python and from C++)
beside its baselines against the same local peer, a pure-Python client
(asyncio, websockets, json) and a bare Beast client (also one that reads every
live-data number with simdjson, and for events' latency each of the two also
handing every event to a handler thread of its own), followed by how the
figures scale, the targets and whether this run meets them.

    python bench/run.py --build-dir build/bench            the full run
    python bench/run.py --build-dir build/dev --smoke      tiny sizes, a few seconds
    python bench/run.py --build-dir build/bench --against-build-dir B --against-source-dir S
                                                           round trips, live data and events' latency
                                                           of two builds, interleaved

The build directory must hold bench/ostrel_bench_* and python/_ostrel_link*.
Exits non-zero when a benchmark fails (a client that receives another number of
rows than the peer sent fails too), not when a target is missed."""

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
             "scaled_results": [41_667, 1_000_000, 10_000_000], "threads": [1, 4, 16], "streams": [1, 4],
             "listed_jobs": [100, 1_000, 10_000], "waits": 20, "paced_events": 2_000,
             "rounds": 3, "micro": [], "timeout": 600},
    "smoke": {"count": 100, "warm_up": 10, "rows_per_job": 2_000, "jobs": 1, "result_rows": 10_000,
              "scaled_results": [400, 10_000, 100_000], "threads": [1, 4], "streams": [1, 2],
              "listed_jobs": [10, 100, 1_000], "waits": 3, "paced_events": 50,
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


class Clients:
    """The four clients, the baselines' variants, and how each is started, from
    a build and the sources it was made of."""

    def __init__(self, build, timeout, source=SOURCE_DIR):
        wire = build / "bench" / "ostrel_bench_wire"
        python = sys.executable
        self.environment = dict(os.environ)
        self.environment["PYTHONPATH"] = os.pathsep.join(
            [str(build / "python"), str(source / "python"), self.environment.get("PYTHONPATH", "")])
        self.timeout = timeout
        self.commands = {
            "python": [python, BENCH_DIR / "python_link_client.py"],
            "cpp": [build / "bench" / "ostrel_bench_link"],
            "pure": [python, BENCH_DIR / "pure_python_client.py"],
            "bare": [wire],
            # The bare client that reads every live-data number.
            "parsed": [wire],
            # The baselines handing each event to a handler thread of their own.
            "pure_handoff": [python, BENCH_DIR / "pure_python_client.py"],
            "bare_handoff": [wire],
        }
        self.mode_names = {"python": "{}", "cpp": "link-{}", "pure": "{}", "bare": "bare-{}", "parsed": "bare-{}",
                           "pure_handoff": "{}", "bare_handoff": "bare-{}"}
        self.variant_options = {"parsed": ["--parse", 1], "pure_handoff": ["--handoff", 1],
                                "bare_handoff": ["--handoff", 1]}

    def run(self, client, mode, port, *options):
        extra = self.variant_options.get(client, [])
        command = [*self.commands[client], self.mode_names[client].format(mode), "--port", port, *options, *extra]
        return measure(command, self.timeout, self.environment)


def checked_rows(client, figures, expected):
    if figures["rows"] != expected:
        raise RuntimeError(f"{client}: received {figures['rows']} rows, the peer sent {expected}")
    return figures


def end_to_end_figures(clients, wire, sizes, rows_per_event):
    timeout = sizes["timeout"]
    order = ("python", "cpp", "pure", "bare", "parsed")
    rows_clients = order
    scaled_rows_clients = ("python", "cpp", "parsed")
    download_clients = ("python", "cpp", "pure", "bare")
    scaled_download_clients = ("python", "cpp", "bare")

    # Every figure is taken in rounds that visit the clients in turn, so that a
    # change in the machine's load falls on all of them alike; a figure is the
    # median over its rounds.
    rounds = {}

    def take(key, figures):
        rounds.setdefault(key, []).append(figures)

    # Live data stream from their own peers (one stream or several at once);
    # round trips and downloads use peers that send none.
    streaming = {streams: Peer(wire, "--rows-per-job", sizes["rows_per_job"], "--rows-per-event", rows_per_event,
                               "--result-rows", 0, "--streams", streams) for streams in sizes["streams"]}
    quiet = {rows: Peer(wire, "--rows-per-job", 0, "--result-rows", rows) for rows in sizes["scaled_results"]}
    listing = {jobs: Peer(wire, "--rows-per-job", 0, "--result-rows", 0, "--listed-jobs", jobs)
               for jobs in sizes["listed_jobs"]}
    paced = Peer(wire, "--rows-per-job", sizes["paced_events"], "--rows-per-event", 1, "--event-interval-us", PACED_INTERVAL_US,
                 "--result-rows", 0)
    if sizes["result_rows"] not in quiet:
        quiet[sizes["result_rows"]] = Peer(wire, "--rows-per-job", 0, "--result-rows", sizes["result_rows"])
    main_quiet = quiet[sizes["result_rows"]].port
    try:
        for _ in range(sizes["rounds"]):
            for client in ("python", "cpp", "pure", "bare"):
                take((client, "rtt"), clients.run(client, "rtt", main_quiet, "--count", sizes["count"],
                                                  "--warm-up", sizes["warm_up"]))
            for threads in sizes["threads"][1:]:
                take(("python", "rtt", "threads", threads),
                     clients.run("python", "rtt", main_quiet, "--count", sizes["count"], "--warm-up",
                                 sizes["warm_up"], "--threads", threads))
                take(("python", "rtt", "connections", threads),
                     clients.run("python", "rtt", main_quiet, "--count", sizes["count"], "--warm-up",
                                 sizes["warm_up"], "--threads", threads, "--connections", threads))
            for streams, peer in streaming.items():
                expected = streams * sizes["rows_per_job"]
                for client in rows_clients if streams == 1 else scaled_rows_clients:
                    extra = ["--rows-per-event", rows_per_event] if client in ("bare", "parsed") else []
                    take((client, "rows", streams),
                         checked_rows(client, clients.run(client, "rows", peer.port, "--jobs", sizes["jobs"], *extra),
                                      expected))
            for client in LATENCY_CLIENTS:
                take((client, "latency"), clients.run(client, "latency", paced.port))
            # Each download in a fresh process, so that its memory starts from nothing.
            for result_rows, peer in quiet.items():
                for client in download_clients if result_rows == sizes["result_rows"] else scaled_download_clients:
                    take((client, "download", result_rows),
                         clients.run(client, "download", peer.port, "--result-rows", result_rows))
            for jobs, peer in listing.items():
                for client in ("python", "cpp"):
                    take((client, "wait", jobs), clients.run(client, "wait", peer.port, "--count", sizes["waits"]))
    finally:
        for peer in [*streaming.values(), *quiet.values(), *listing.values(), paced]:
            peer.close()

    def middle(key, figure):
        return median([taken[figure] for taken in rounds[key]])

    figures = {"rtt": {}, "rows": {}, "download": {}, "latency": {},
               "scaling": {"rtt": {}, "rows": {}, "download": {}, "wait": {}}}
    for client in ("python", "cpp", "pure", "bare"):
        key = (client, "rtt")
        figures["rtt"][client] = {name: middle(key, name) for name in ("median_us", "p99_us", "cpu_us_per_call")}
    for client in rows_clients:
        figures["rows"][client] = middle((client, "rows", 1), "rows_per_s")
    for client in LATENCY_CLIENTS:
        figures["latency"][client] = {name: middle((client, "latency"), name)
                                      for name in ("median_us", "p99_us", "cpu_us_per_event")}

    def download(client, result_rows):
        taken = rounds[(client, "download", result_rows)]
        return {"mb_per_s": median([d["mb_per_s"] for d in taken]),
                "seconds": median([d["bytes"] / 1e6 / d["mb_per_s"] for d in taken]),
                "peak_bytes": max(d["peak_bytes"] for d in taken),
                "bytes": taken[0]["bytes"],
                "tracks_to_python_s": median([d.get("tracks_to_python_s", 0.0) for d in taken])}

    for client in download_clients:
        figures["download"][client] = download(client, sizes["result_rows"])

    scaled_rtt = figures["scaling"]["rtt"]
    scaled_rtt[("threads", 1)] = {name: middle(("python", "rtt"), name)
                                  for name in ("median_us", "p99_us", "calls_per_s")}
    for threads in sizes["threads"][1:]:
        for spread in ("threads", "connections"):
            scaled_rtt[(spread, threads)] = {name: middle(("python", "rtt", spread, threads), name)
                                             for name in ("median_us", "p99_us", "calls_per_s")}
    for streams in sizes["streams"]:
        figures["scaling"]["rows"][streams] = {client: middle((client, "rows", streams), "rows_per_s")
                                               for client in scaled_rows_clients}
    for result_rows in sizes["scaled_results"]:
        figures["scaling"]["download"][result_rows] = {client: download(client, result_rows)
                                                       for client in scaled_download_clients}
    for jobs in sizes["listed_jobs"]:
        figures["scaling"]["wait"][jobs] = {client: {"seconds": middle((client, "wait", jobs), "median_s"),
                                                     "peak_bytes": max(d["peak_bytes"]
                                                                       for d in rounds[(client, "wait", jobs)])}
                                            for client in ("python", "cpp")}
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
    payload_mb = e2e["download"]["cpp"]["bytes"] / 1e6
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

    rtt = e2e["rtt"]
    add("round trip, median (us)", [number(rtt[c]["median_us"]) for c in order])
    add("round trip, p99 (us)", [number(rtt[c]["p99_us"]) for c in order])
    add("  processor time per call (us)", [number(rtt[c]["cpu_us_per_call"]) for c in order])
    add("live-data rows per second", [number(e2e["rows"][c]) for c in order])
    add("  bare Beast reading every number (simdjson)", ["", "", "", number(e2e["rows"]["parsed"])])
    latency = e2e["latency"]
    add("event to handler, median (us)", [number(latency[c]["median_us"]) for c in order])
    add("event to handler, p99 (us)", [number(latency[c]["p99_us"]) for c in order])
    add("  processor time per event (us)", [number(latency[c]["cpu_us_per_event"]) for c in order])
    handed_off = ("pure_handoff", "bare_handoff")
    add("  handed to a handler thread: median (us)", ["", ""] + [number(latency[c]["median_us"]) for c in handed_off])
    add("  handed to a handler thread: p99 (us)", ["", ""] + [number(latency[c]["p99_us"]) for c in handed_off])
    add("    processor time per event (us)",
        ["", ""] + [number(latency[c]["cpu_us_per_event"]) for c in handed_off])
    downloads = e2e["download"]
    add("result download + decode (MB/s)", [number(downloads[c]["mb_per_s"]) for c in order])
    add("peak memory, download + decode (MB)", [number(downloads[c]["peak_bytes"] / 1e6) for c in order])
    add("  as a multiple of the payload",
        [f"{downloads[c]['peak_bytes'] / downloads[c]['bytes']:.2f}x" for c in order])
    add("  then get_tracks() into Python floats", [duration(downloads["python"]["tracks_to_python_s"]), "", "", ""])
    lines.append("")

    lines.append(row.format("scaling: round trips from Python", "calls/s", "median (us)", "p99 (us)", ""))
    for (spread, count), figures in e2e["scaling"]["rtt"].items():
        if count == 1:
            label = "1 thread, 1 connection"
        elif spread == "threads":
            label = f"{count} threads sharing 1 connection"
        else:
            label = f"{count} threads, a connection each"
        add("  " + label, [number(figures["calls_per_s"]), number(figures["median_us"]), number(figures["p99_us"]),
                           ""])
    lines.append(row.format("scaling: live-data rows per second", "library (Py)", "library (C++)", "",
                            "bare+simdjson"))
    for streams, figures in e2e["scaling"]["rows"].items():
        add(f"  {streams} job stream{'s' if streams > 1 else ''} into 1 connection",
            [number(figures["python"]), number(figures["cpp"]), "", number(figures["parsed"])])
    lines.append(row.format("scaling: download + decode", "library (Py)", "library (C++)", "", "bare Beast"))
    for result_rows, figures in e2e["scaling"]["download"].items():
        megabytes = figures["cpp"]["bytes"] / 1e6
        add(f"  {megabytes:.3g} MB: seconds", [duration(figures[c]["seconds"]) for c in ("python", "cpp")] +
            ["", duration(figures["bare"]["seconds"])])
        add(f"  {megabytes:.3g} MB: peak memory (x payload)",
            [f"{figures[c]['peak_bytes'] / figures[c]['bytes']:.2f}x" for c in ("python", "cpp")] +
            ["", f"{figures['bare']['peak_bytes'] / figures['bare']['bytes']:.2f}x"])
    lines.append(row.format("scaling: wait for a finished job", "library (Py)", "library (C++)", "", ""))
    for jobs, figures in e2e["scaling"]["wait"].items():
        add(f"  {jobs:,} jobs listed: seconds", [duration(figures[c]["seconds"]) for c in ("python", "cpp")] +
            ["", ""])
        add(f"  {jobs:,} jobs listed: peak memory (MB)",
            [number(figures[c]["peak_bytes"] / 1e6) for c in ("python", "cpp")] + ["", ""])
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

    median_rtt = {c: rtt[c]["median_us"] for c in order}
    p99_rtt = {c: rtt[c]["p99_us"] for c in order}
    rows = e2e["rows"]
    mb_per_s = {c: downloads[c]["mb_per_s"] for c in order}
    decode = micro["decode/dc_payload"]["bytes_per_s"] / micro["decode/dc_payload"]["memcpy_bytes_per_s"]
    peak = {c: downloads[c]["peak_bytes"] / downloads[c]["bytes"] for c in ("python", "cpp")}
    targets = [
        ("rows into a C++ handler >= 0.5x bare Beast + simdjson", f"{rows['cpp'] / rows['parsed']:.2f}x",
         rows["cpp"] >= 0.5 * rows["parsed"]),
        ("rows into a Python callback >= 0.85x the C++ rate", f"{rows['python'] / rows['cpp']:.2f}x",
         rows["python"] >= 0.85 * rows["cpp"]),
        ("rows into a Python callback >= 5x pure Python", f"{rows['python'] / rows['pure']:.2f}x",
         rows["python"] >= 5 * rows["pure"]),
        ("download + decode >= 0.7x bare Beast (MB/s)", f"{mb_per_s['cpp'] / mb_per_s['bare']:.2f}x",
         mb_per_s["cpp"] >= 0.7 * mb_per_s["bare"]),
        ("  the same from Python", f"{mb_per_s['python'] / mb_per_s['bare']:.2f}x",
         mb_per_s["python"] >= 0.7 * mb_per_s["bare"]),
        ("peak memory from Python <= 1.25x payload", f"{peak['python']:.2f}x", peak["python"] <= 1.25),
        ("peak memory from C++ <= 1.25x payload", f"{peak['cpp']:.2f}x", peak["cpp"] <= 1.25),
        ("round trip from Python <= 1.15x bare Beast (median)", f"{median_rtt['python'] / median_rtt['bare']:.2f}x",
         median_rtt["python"] <= 1.15 * median_rtt["bare"]),
        ("round trip from Python <= 1.5x bare Beast (p99)", f"{p99_rtt['python'] / p99_rtt['bare']:.2f}x",
         p99_rtt["python"] <= 1.5 * p99_rtt["bare"]),
        ("round trip from Python >= 5x faster than pure Python", f"{median_rtt['pure'] / median_rtt['python']:.2f}x",
         median_rtt["pure"] >= 5 * median_rtt["python"]),
        ("DC decode >= half of memcpy speed", f"{decode:.2f} of memcpy", decode >= 0.5),
    ]
    target_row = "{:<58}{:>18}{:>8}"
    lines.append(target_row.format("targets", "measured", "met"))
    for label, measured, met in targets:
        lines.append(target_row.format(label, measured, "yes" if met else "no"))
    return "\n".join(lines)


# The figures of each client that the comparison of two builds takes, by mode.
COMPARED_FIGURES = {
    "rtt": (("median_us", "round trip, median (us)"), ("p99_us", "round trip, p99 (us)"),
            ("cpu_us_per_call", "processor time per call (us)")),
    "rows": (("rows_per_s", "live-data rows per second"), ("cpu_ns_per_row", "processor time per row (ns)")),
    "latency": (("median_us", "event to handler, median (us)"), ("p99_us", "event to handler, p99 (us)"),
                ("cpu_us_per_event", "processor time per event (us)")),
}
# The clients of paced events: the library's, and as its yardstick the
# baselines reading each event in place and handing it to a handler thread of
# their own, which is what the library's delivery on its handlers' thread does.
LATENCY_CLIENTS = ("python", "cpp", "pure", "bare", "pure_handoff", "bare_handoff")
COMPARED_CLIENTS = {"rtt": ("python", "cpp", "bare"), "rows": ("python", "cpp"), "latency": LATENCY_CLIENTS}
# Paced events (sizes["paced_events"]): one row each, this far apart.
PACED_INTERVAL_US = 500


def compared_figures(builds, count, rows_per_job, paced_events, rounds, timeout):
    """Round trips, live-data rows and paced events' latency of each build
    against peers of its own, the builds and clients taken in turn in every
    round; the median of the rounds per build, client and figure."""
    peers = []
    for build, _, _ in builds:
        wire = build / "bench" / "ostrel_bench_wire"
        peers.append({"rtt": Peer(wire, "--rows-per-job", 0, "--result-rows", 0),
                      "rows": Peer(wire, "--rows-per-job", rows_per_job, "--result-rows", 0),
                      "latency": Peer(wire, "--rows-per-job", paced_events, "--rows-per-event", 1,
                                      "--event-interval-us", PACED_INTERVAL_US, "--result-rows", 0)})
    options = {"rtt": ["--count", count, "--warm-up", max(count // 20, 10)], "rows": ["--jobs", 1], "latency": []}
    taken = {}
    try:
        for _ in range(rounds):
            for (build, source, name), peer in zip(builds, peers):
                clients = Clients(build, timeout, source)
                for mode, mode_clients in COMPARED_CLIENTS.items():
                    for client in mode_clients:
                        figures = clients.run(client, mode, peer[mode].port, *options[mode])
                        if mode == "rows":
                            checked_rows(client, figures, rows_per_job)
                        taken.setdefault((name, mode, client), []).append(figures)
    finally:
        for peer in peers:
            for each in peer.values():
                each.close()
    return {key: {figure: median([t[figure] for t in runs]) for figure, _ in COMPARED_FIGURES[key[1]]}
            for key, runs in taken.items()}


def comparison_table(figures, builds, count, rows_per_job, paced_events, rounds, loads):
    base, other = builds[1][2], builds[0][2]
    lines = [f"{other} against {base}: {rounds} interleaved rounds of {count:,} round trips, "
             f"{rows_per_job:,} live-data rows, {paced_events:,} events {PACED_INTERVAL_US} us apart; "
             f"{os.cpu_count()} CPUs, load average {loads[0]:.2f} at start, {loads[1]:.2f} at end", ""]
    row = "{:<14}{:<34}{:>14}{:>14}{:>10}"
    lines.append(row.format("client", "figure", base, other, "ratio"))
    labels = {"python": "library (Py)", "cpp": "library (C++)", "pure": "pure Python", "bare": "bare Beast",
              "pure_handoff": "pure handoff", "bare_handoff": "bare handoff"}
    for client, label in labels.items():
        for mode, mode_figures in COMPARED_FIGURES.items():
            if client not in COMPARED_CLIENTS[mode]:
                continue
            for figure, name in mode_figures:
                before, after = figures[(base, mode, client)][figure], figures[(other, mode, client)][figure]
                lines.append(row.format(label, name, number(before), number(after), f"{after / before:.2f}x"))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=SOURCE_DIR / "build" / "bench")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes: checks that everything runs")
    parser.add_argument("--rows-per-event", type=int, default=10)
    parser.add_argument("--against-build-dir", type=Path,
                        help="compare the round trips, live data and latency of this build "
                             "(of --against-source-dir) with --build-dir's")
    parser.add_argument("--against-source-dir", type=Path, help="the sources the --against-build-dir was made of")
    parser.add_argument("--against-name", default="against", help="the name of the compared build in the table")
    parser.add_argument("--count", type=int, default=20_000, help="compared round trips per client and round")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds of the comparison")
    arguments = parser.parse_args()
    build = arguments.build_dir.resolve()
    sizes = SIZES["smoke" if arguments.smoke else "full"]

    if arguments.against_build_dir:
        builds = [(build, SOURCE_DIR, "this"),
                  (arguments.against_build_dir.resolve(),
                   (arguments.against_source_dir or SOURCE_DIR).resolve(), arguments.against_name)]
        count = sizes["count"] if arguments.smoke else arguments.count
        rounds = sizes["rounds"] if arguments.smoke else arguments.rounds
        load_at_start = os.getloadavg()[0]
        rows_per_job, paced_events = sizes["rows_per_job"], sizes["paced_events"]
        figures = compared_figures(builds, count, rows_per_job, paced_events, rounds, sizes["timeout"])
        print(comparison_table(figures, builds, count, rows_per_job, paced_events, rounds,
                               (load_at_start, os.getloadavg()[0])))
        return

    load_at_start = os.getloadavg()[0]
    micro = micro_figures(build, sizes)
    clients = Clients(build, sizes["timeout"])
    e2e = end_to_end_figures(clients, build / "bench" / "ostrel_bench_wire", sizes, arguments.rows_per_event)
    print(table(e2e, micro, sizes, arguments.rows_per_event, (load_at_start, os.getloadavg()[0]), build))


if __name__ == "__main__":
    main()
