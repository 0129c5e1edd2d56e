"""The library from Python, the figures a script sees: `get_workstation_status`
round trips, a job's live-data rows delivered to a Python callback, and a job's
result downloaded into a `DcDataset`.

    python python_link_client.py rtt|rows|download --port N [options]

prints one JSON object with the figures."""

import time

import ostrel_link

from benchutil import PeakGrowth, client_arguments, percentile, print_figures


def run_job(link, job):
    error = link.do_job(job)
    if error:
        raise RuntimeError(f"job: {error}")


def main():
    arguments = client_arguments(__doc__.splitlines()[0], ["rtt", "rows", "download"])
    link = ostrel_link.OstrelLink("127.0.0.1", arguments.port)
    error = link.connect()
    if error:
        raise RuntimeError(f"connect: {error}")
    try:
        if arguments.mode == "rtt":
            micros = []
            for n in range(arguments.warm_up + arguments.count):
                start = time.perf_counter_ns()
                status = link.get_workstation_status()
                elapsed = time.perf_counter_ns() - start
                if isinstance(status, ostrel_link.ErrorObject):
                    raise RuntimeError(f"status: {status}")
                if n >= arguments.warm_up:
                    micros.append(elapsed / 1e3)
            print_figures(median_us=percentile(micros, 0.5), p99_us=percentile(micros, 0.99), count=arguments.count)
        elif arguments.mode == "rows":
            received = [0]

            def on_rows(rows):
                received[0] += len(rows)

            link.set_event_handler(ostrel_link.OstrelLinkEventHandler.make_live_data_rows_event_handler(on_rows))
            rates = []
            for _ in range(arguments.jobs):
                received[0] = 0
                start = time.perf_counter()
                run_job(link, ostrel_link.control.ReenumerateHardwareJob())
                rates.append(received[0] / (time.perf_counter() - start))
            print_figures(rows_per_s=percentile(rates, 0.5), rows=received[0])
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
        link.disconnect()


if __name__ == "__main__":
    main()
