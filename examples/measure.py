"""Measures with a VQ3 workstation: connects, reads the workstation's identity and
settings, has the main potentiostat's voltage and current sampled (printing the
hardware settings the workstation adopted), switches the main potentiostat on,
measures an impedance spectrum and a cyclic voltammogram while printing their
live data and summarises both results, switches the potentiostat off again,
writes both results and the workstation's hardware description into one XML
file, reads it back, prints its file-info block, recreates the cyclic
voltammetry job from its dataset and disconnects.

    python examples/measure.py --host 127.0.0.1 --port 1994 [--user NAME] [--output FILE]

A password for HTTP authentication is read from the environment variable
OSTREL_PASSWORD. Every failure raises ostrel_link.OstrelLinkException, which
ends the script with exit status 1; so does a file that cannot be written or
read back.
"""

import argparse
import datetime
import os
import sys

import ostrel_link as ol

POTENTIOSTAT = "MAIN:1:POT"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="IP address or host name of the workstation")
    parser.add_argument("--port", default="1994", help="WebSocket port of the workstation")
    parser.add_argument("--user", default="", help="user name for HTTP authentication")
    parser.add_argument("--output", default="measurement.xml", help="XML file the results are written to")
    return parser.parse_args(argv)


def connect(arguments):
    link = ol.OstrelLinkExc(arguments.host, arguments.port, 0, arguments.user, os.environ.get("OSTREL_PASSWORD", ""))
    link.set_request_timeout(datetime.timedelta(seconds=5))
    link.connect()
    print(f"connected to {arguments.host}:{arguments.port}")
    return link


def show_identity(link):
    info = link.get_workstation_info()
    print(f"workstation {info.system_name}: {info.model_name}, serial number {info.serial_number}, "
          f"firmware {info.firmware_version}, protocol {info.protocol_version}, mode {info.mode.name}")


def show_settings(link):
    settings = link.get_settings()
    print(f"{len(settings)} settings:")
    for key in sorted(settings.keys()):
        setting = settings[key]
        print(f"  {key} = {setting.as_string()} ({setting.get_type().name})")


def apply_hardware_settings(link):
    # The main potentiostat's voltage and current, and the impedance of the two.
    link.do_job(ol.control.SetHardwareSettingsJob(ol.HardwareSettingsHelper.get_config_for_main_potentiostat()))
    query = ol.control.GetHardwareSettingsJob()
    link.do_job(query)
    adopted = query.get_job_result()
    print("hardware settings adopted:")
    for kind, channels in (("synchronous", adopted.sync_channels), ("asynchronous", adopted.async_channels)):
        for channel in channels:
            print(f"  {kind} channel {channel.uri}: {channel.dimension} in {channel.unit}")
    for impedance in adopted.impedance_configurations:
        print(f"  impedance {impedance.impedance_name}")
    for output in adopted.output_potentiostats:
        print(f"  output on {output.uri}")


def switch_on(link):
    # Potentiostatic: the values of the measurements that follow are voltages.
    job = ol.control.SwitchOnJob(POTENTIOSTAT, ol.PotentiostatCoupling.POTENTIOSTATIC, 0.0)
    link.do_job(job)
    result = job.get_job_result()
    print(f"{POTENTIOSTAT} switched on: applied bias {result.applied_bias} V, "
          f"output {result.voltage} V, {result.current} A")


def switch_off(link):
    link.do_job(ol.control.SwitchOffJob(POTENTIOSTAT))
    print(f"{POTENTIOSTAT} switched off")


class LiveDataPrinter:
    """Prints the live data of running jobs. Called on the connection's own
    thread; the objects it gets are its own to keep."""

    def __init__(self):
        self.meta_names = []
        self.rows = 0

    def handlers(self):
        handler = ol.OstrelLinkEventHandler
        return [handler.make_live_data_header_eis_event_handler(self.impedance_header),
                handler.make_live_data_row_eis_event_handler(self.impedance_row),
                handler.make_live_data_header_event_handler(self.dc_header),
                handler.make_live_data_rows_event_handler(self.dc_rows),
                handler.make_live_data_finished_event_handler(self.finished)]

    def impedance_header(self, header, job_info):
        self.meta_names = [column.get_dimension() for column in header.get_meta_data_header()]
        self.rows = 0
        paths = ", ".join(path.get_name() for path in header.get_paths_data_headers())
        print(f"  {job_info.get_job_id()}: {header.get_type()} over {paths}")

    def impedance_row(self, row):
        self.rows += 1
        meta = dict(zip(self.meta_names, row.get_meta()))
        impedance = row.get_impedances()[0] if row.get_impedances() else []
        modulus = f", |Z| {impedance[0]:.4g} Ohm" if impedance else ""
        print(f"  point {self.rows}: {meta.get('frequency', float('nan')):.4g} Hz{modulus}")

    def dc_header(self, header, job_info):
        self.rows = 0
        columns = ", ".join(column.get_dimension() for column in header.get_columns())
        print(f"  {job_info.get_job_id()}: {header.get_type()} ({columns})")

    def dc_rows(self, rows):
        self.rows += len(rows)
        print(f"  {self.rows} rows, last {rows[-1]}")

    def finished(self, job_info):
        print(f"  {job_info.get_job_id()}: live data finished after {self.rows} rows")


def ends(values):
    return f"{values[0]:.6g} .. {values[-1]:.6g}" if values else "no values"


def summarise_dc(dataset):
    print(f"{type(dataset).__name__}: {dataset.get_row_count()} rows")
    for dimension, track in zip(dataset.get_dc_dimensions(), dataset.get_tracks()):
        print(f"  {dimension}: {ends(track)}")


def summarise_impedance(dataset):
    print(f"{type(dataset).__name__}: {dataset.get_row_count()} rows")
    print(f"  frequency: {ends(dataset.get_frequencies())} Hz")
    for name, impedance in zip(dataset.get_impedances_names(), dataset.get_impedances_data().values()):
        print(f"  {name}: |impedance| {ends(impedance['|impedance|'])} Ohm, phase {ends(impedance['phase'])} rad")
    for dimension, path in dataset.get_paths_data().items():
        print(f"  path {dimension}: {len(path.get_waves())} waves, dc {ends(path.get_dc_track())}")


def measure(link, job, summarise):
    link.do_job(job)
    dataset = link.get_job_result_data(job)
    summarise(dataset)
    return dataset


def measure_impedance(link):
    print("impedance spectrum:")
    job = ol.meas.EisGenerateJob(bias=0.0, min_frequency=1.0, max_frequency=1e5, start_frequency=1e3,
                                 points_per_decade_upper=5, points_per_decade_lower=5, pre_duration=0.0,
                                 pre_waves=1, meas_duration=0.0, meas_waves=2, amplitude=0.01,
                                 meta_data={"sample": "example cell"})
    return measure(link, job, summarise_impedance)


def measure_cyclic_voltammetry(link):
    print("cyclic voltammetry:")
    job = ol.meas.CvJob(start_value=0.0, first_vertex=0.5, second_vertex=-0.5, end_value=0.0, scan_rate=0.1,
                        output_data_rate=10.0, num_cycles=1.0, autorange=True, current_range=0.01,
                        turn_limit_check=False, upper_turn_boundary=0.0, lower_turn_boundary=0.0,
                        step_height=0.001, ir_drop=0.0, meta_data={"sample": "example cell"},
                        # Ends the scan early should the current leave the 10 mA range.
                        stop_conditions=[ol.meas.stop.MinMaxLimitStopCondition("current", -0.01, 0.01)])
    return measure(link, job, summarise_dc)


class FileFailure(Exception):
    """A file that could not be written or read back."""


def checked(result, action):
    """The result of a file operation; an ErrorObject that reports a failure raises FileFailure."""
    if isinstance(result, ol.ErrorObject) and result:
        raise FileFailure(f"{action}: {result} ({result.get_error_code_enum().name})")
    return result


def write_and_read_back(link, datasets, filename):
    """Writes the results and the workstation's hardware description into one
    standalone XML file, reads it back and recreates the cyclic voltammetry job,
    ready to run again."""
    query = ol.control.GetHardwareInfoJob()
    link.do_job(query)
    measurement = ol.xml.Measurement(query.get_job_result())
    for dataset in datasets:
        measurement.append_dataset(dataset)
    exporter = ol.xml.OXmlExporter("measure.py", "1.0")
    checked(exporter.save_as_file_standalone(measurement, filename, "example cell"), f"writing {filename}")

    imported = checked(ol.xml.OXmlImporter().import_from_file_as_measurement(filename), f"reading {filename}")
    info = imported.file_info
    print(f"{filename}: {info.type}, format version {info.file_version}, written {info.creation_timestamp} "
          f"by {info.generator} {info.generator_version}, comment \"{info.comment}\"")
    hardware = imported.object.get_hardware_info()
    print(f"  hardware of {hardware.workstation.system_name}: signal paths {len(hardware.paths)}, "
          f"potentiostats {len(hardware.potentiostats)}, cards {len(hardware.cards)}")
    for dataset in imported.object.get_datasets():
        print(f"  {type(dataset).__name__} of {dataset.get_job_info().get_job_id()}: {dataset.get_row_count()} rows")

    cyclic_voltammetry = next(d for d in imported.object.get_datasets() if isinstance(d, ol.DcDataset))
    job = cyclic_voltammetry.recreate_original_job()
    parameters = job.parameters
    print(f"recreated {type(job).__name__}: {parameters.first_vertex} V to {parameters.second_vertex} V "
          f"at {parameters.scan_rate} V/s, {parameters.num_cycles} cycles")


# What the script does once connected, in order.
STEPS = [show_identity, show_settings, apply_hardware_settings]
# The measurements, run while the potentiostat is switched on.
MEASUREMENTS = [measure_impedance, measure_cyclic_voltammetry]


def main(argv=None):
    arguments = parse_arguments(argv)
    link = connect(arguments)
    for handler in LiveDataPrinter().handlers():
        link.set_event_handler(handler)
    try:
        for step in STEPS:
            step(link)
        switch_on(link)
        try:
            datasets = [measurement(link) for measurement in MEASUREMENTS]
        finally:
            switch_off(link)
        write_and_read_back(link, datasets, arguments.output)
    finally:
        link.disconnect()
    print("disconnected")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ol.OstrelLinkException as failure:
        print(f"measure: {failure} ({failure.error.get_error_code_enum().name})", file=sys.stderr)
        sys.exit(1)
    except FileFailure as failure:
        print(f"measure: {failure}", file=sys.stderr)
        sys.exit(1)
