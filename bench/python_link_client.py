"""The library from Python, the figures a script sees: `get_workstation_status`
round trips (also from several threads sharing one connection, or each with
its own), a job's live-data rows delivered to a Python callback, a job's
result downloaded into a `DcDataset`, waits for a finished job, and how long
a paced job's rows events take from the peer to a Python callback.

    python python_link_client.py rtt|rows|download|wait|latency --port N [options]

prints one JSON object with the figures."""

import threading
import time

import ostrel_link

from benchutil import PeakGrowth, client_arguments, cpu_seconds, percentile, print_figures


def run_job(link, job):
    error = link.do_job(job)
    if error:
        raise RuntimeError(f"job: {error}")


def connect(port):
    link = ostrel_link.OstrelLink("127.0.0.1", port)
    error = link.connect()
    if error:
        raise RuntimeError(f"connect: {error}")
    return link


def status_calls(link, count, micros):
    """`count` round trips; appends each one's duration in microseconds."""
    for _ in range(count):
        start = time.perf_counter_ns()
        status = link.get_workstation_status()
        elapsed = time.perf_counter_ns() - start
        if isinstance(status, ostrel_link.ErrorObject):
            raise RuntimeError(f"status: {status}")
        micros.append(elapsed / 1e3)


def round_trips(arguments, links):
    """`count` round trips in all, shared by the threads; the threads are spread
    over the connections. Returns the figures."""
    for link in links:
        status_calls(link, arguments.warm_up, [])
    threads = arguments.threads
    samples = [[] for _ in range(threads)]
    failures = []
    start_together = threading.Barrier(threads + 1)

    def calls(index):
        start_together.wait()
        try:
            share = arguments.count // threads + (1 if index < arguments.count % threads else 0)
            status_calls(links[index % len(links)], share, samples[index])
        except Exception as failure:  # reported by the main thread
            failures.append(failure)

    workers = [threading.Thread(target=calls, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    cpu = cpu_seconds()
    start = time.perf_counter()
    start_together.wait()
    for worker in workers:
        worker.join()
    seconds = time.perf_counter() - start
    cpu = cpu_seconds() - cpu
    if failures:
        raise failures[0]
    micros = [m for sample in samples for m in sample]
    return dict(median_us=percentile(micros, 0.5), p99_us=percentile(micros, 0.99), count=len(micros),
                calls_per_s=len(micros) / seconds, cpu_us_per_call=cpu * 1e6 / len(micros))


def main():
    arguments = client_arguments(__doc__.splitlines()[0], ["rtt", "rows", "download", "wait", "latency"])
    links = [connect(arguments.port) for _ in range(arguments.connections if arguments.mode == "rtt" else 1)]
    link = links[0]
    try:
        if arguments.mode == "rtt":
            print_figures(**round_trips(arguments, links))
        elif arguments.mode == "rows":
            received = [0]

            def on_rows(rows):
                received[0] += len(rows)

            link.set_event_handler(ostrel_link.OstrelLinkEventHandler.make_live_data_rows_event_handler(on_rows))
            rates = []
            cpu_per_row = []
            for _ in range(arguments.jobs):
                received[0] = 0
                cpu = cpu_seconds()
                start = time.perf_counter()
                run_job(link, ostrel_link.control.ReenumerateHardwareJob())
                rates.append(received[0] / (time.perf_counter() - start))
                cpu_per_row.append((cpu_seconds() - cpu) * 1e9 / received[0])
            print_figures(rows_per_s=percentile(rates, 0.5), cpu_ns_per_row=percentile(cpu_per_row, 0.5),
                          rows=received[0])
        elif arguments.mode == "latency":
            # The peer stamps each event's first value with its sending time on
            # the steady clock, which is CLOCK_MONOTONIC as time.monotonic_ns().
            micros = []

            def on_paced_rows(rows):
                micros.append((time.monotonic_ns() - rows[0][0]) / 1e3)

            link.set_event_handler(
                ostrel_link.OstrelLinkEventHandler.make_live_data_rows_event_handler(on_paced_rows))
            cpu = cpu_seconds()
            run_job(link, ostrel_link.control.ReenumerateHardwareJob())
            cpu = cpu_seconds() - cpu
            print_figures(median_us=percentile(micros, 0.5), p99_us=percentile(micros, 0.99),
                          cpu_us_per_event=cpu * 1e6 / len(micros), events=len(micros))
        elif arguments.mode == "wait":
            job = ostrel_link.control.ReenumerateHardwareJob()
            run_job(link, job)
            growth = PeakGrowth()
            seconds = []
            for _ in range(arguments.count):
                start = time.perf_counter()
                error = link.wait_for_job_to_finish(job)
                seconds.append(time.perf_counter() - start)
                if error:
                    raise RuntimeError(f"wait: {error}")
            print_figures(median_s=percentile(seconds, 0.5), peak_bytes=growth.bytes())
        else:
            job = ostrel_link.control.ReenumerateHardwareJob()
            run_job(link, job)
            growth = PeakGrowth()
            start = time.perf_counter()
            dataset = link.get_job_result_data(job)
            seconds = time.perf_counter() - start
            if not isinstance(dataset, ostrel_link.DcDataset) or dataset.get_row_count() != arguments.result_rows:
                raise RuntimeError(f"result: {dataset}")
            peak = growth.bytes()
            size = arguments.result_rows * dataset.get_header().get_number_of_columns() * 8
            # Beside the figure: what handing every value to Python as floats costs on top.
            start = time.perf_counter()
            dataset.get_tracks()
            print_figures(bytes=size, mb_per_s=size / 1e6 / seconds, peak_bytes=peak,
                          tracks_to_python_s=time.perf_counter() - start)
    finally:
        for each in links:
            each.disconnect()


if __name__ == "__main__":
    main()
