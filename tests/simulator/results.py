"""Job results: what a finished job measured, kept as a JOB_RESULT resource the
way the workstation keeps it.

A job's measurement is modelled here (a potential sweep for the DC techniques,
a Randles cell for the impedance techniques) and encoded into the binary
payload of the result resource: IEEE 754 doubles, little-endian, one column
after the other, then for impedance results the waves of the synchronous
paths. Workstations before protocol version 10 store one wave per row, all of
one size, and have no "wave_id" and "wave_size" columns; later ones store each
wave once and let the rows refer to it by those columns.

Every value carries 12 significant digits, so that it reads back exactly from
the JSON the control channel returns.
"""

import base64
import math
import struct

IMPEDANCE_JOB_TYPES = {"eis", "eis_table", "eis_multisine", "eis_multisine_table", "geis_va", "geis_va_table"}
OLDER_WAVE_LAYOUT = range(1, 10)


def _value(x):
    return float(f"{x:.12g}")


def _doubles(values):
    return struct.pack(f"<{len(values)}d", *values)


def _columns(dimensions, units, urn=""):
    return {"dimensions": list(dimensions), "units": list(units), "urns": [urn] * len(dimensions)}


# DC techniques

def dc_measurement(job_type, rows):
    """A sweep from -0.5 V to 0.5 V and back at 0.1 V/s over a cell of a
    1 kOhm resistance and a 10 uF capacitance: time, potential and current."""
    names = {"cv": ("Cyclic Voltammetry", "CV")}
    long_name, short_name = names.get(job_type, (job_type, job_type.upper()))
    step = 2.0 / max(rows - 1, 1)
    time, potential, current = [], [], []
    for row in range(rows):
        position = row * step
        rising = position <= 1.0
        e = -0.5 + (position if rising else 2.0 - position)
        time.append(_value(position * 10.0))
        potential.append(_value(e))
        current.append(_value(e / 1000.0 + (1e-6 if rising else -1e-6)))
    header = {"measurement_type": long_name, "measurement_type_short": short_name,
              "columns": _columns(["time", "potential", "current"], ["s", "V", "A"])}
    return {"header": header, "columns": [time, potential, current]}


def encode_dc(measurement):
    """The columns one after the other."""
    return b"".join(_doubles(column) for column in measurement["columns"])


# Impedance techniques

VOLTAGE_URI = "MAIN:1:POT:VOLTAGE"
CURRENT_URI = "MAIN:1:POT:CURRENT"
POTENTIOSTAT_URI = "MAIN:1:POT"


def _wave(size, amplitude, shift):
    return [_value(amplitude * math.sin(2.0 * math.pi * sample / size + shift)) for sample in range(size)]


def eis_measurement(job_type, rows, protocol_version):
    """A spectrum from 100 kHz down over a Randles cell (10 Ohm in series with
    100 Ohm parallel to 10 uF), measured on a voltage and a current path, with a
    cell temperature and the potentiostat's own readings beside it.

    With wave ids, rows 0 and 1 share one wave (a repeated point), every fourth
    row (3, 7 ...) has none and each wave has a size of its own."""
    older = protocol_version in OLDER_WAVE_LAYOUT
    frequencies = [_value(1e5 * 10 ** (-4.5 * row / max(rows - 1, 1))) for row in range(rows)]
    magnitudes, phases = [], []
    for f in frequencies:
        z = 10.0 + 100.0 / complex(1.0, 2.0 * math.pi * f * 100.0 * 1e-5)
        magnitudes.append(_value(abs(z)))
        phases.append(_value(math.atan2(z.imag, z.real)))
    periods = [float(max(1, round(f / 1000.0))) for f in frequencies]
    times, elapsed = [], 0.0
    for f, n in zip(frequencies, periods):
        elapsed += n / f
        times.append(_value(elapsed))

    meta_dimensions = ["frequency", "periods", "time"]
    meta = [frequencies, periods, times]
    if older:
        wave_ids = list(range(rows))
        sizes = [16] * rows
    else:
        wave_ids, next_id = [], 0
        for row in range(rows):
            if row == 1:
                wave_ids.append(wave_ids[0])
            elif row % 4 == 3:
                wave_ids.append(-1)
            else:
                wave_ids.append(next_id)
                next_id += 1
        sizes = [12 + 4 * wave for wave in range(next_id)]
        meta_dimensions += ["wave_id", "wave_size"]
        meta += [[float(w) for w in wave_ids], [float(sizes[w]) if w >= 0 else 0.0 for w in wave_ids]]

    path_amplitudes = {VOLTAGE_URI: 0.01, CURRENT_URI: 0.001}
    waves = [[_wave(size, amplitude, shift) for size in sizes]
             for shift, amplitude in enumerate(path_amplitudes.values())]

    header = {
        "measurement_type": "Electrochemical Impedance Spectroscopy",
        "measurement_type_short": job_type.upper(),
        "meta": _columns(meta_dimensions, ["Hz", "", "s", "", ""][:len(meta_dimensions)]),
        "impedances": [{"impedance_name": "", "paths": {"numerator": VOLTAGE_URI, "denominator": CURRENT_URI},
                        **_columns(["|impedance|", "phase"], ["Ohm", "rad"])}],
        "paths": [{"name": "voltage", "uri": VOLTAGE_URI, "polynomial": [0.0, 1.0],
                   **_columns(["gain", "dc"], ["", "V"], VOLTAGE_URI)},
                  {"name": "current", "uri": CURRENT_URI, "polynomial": [0.0, 1.0],
                   **_columns(["gain", "dc"], ["", "A"], CURRENT_URI)}],
        "async_paths": [{"name": "temperature", "uri": "MAIN:1:TEMPERATURE",
                         **_columns(["dc"], ["K"], "MAIN:1:TEMPERATURE")}],
        "potentiostats": [{"uri": POTENTIOSTAT_URI, "polynomial": [0.0, 1.0],
                           **_columns(["dc", "shunt"], ["V", "Ohm"], POTENTIOSTAT_URI)}],
    }
    return {
        "header": header,
        "rows": rows,
        "meta": meta,
        "impedances": [[magnitudes, phases]],
        "paths": [[[1.0] * rows, [_value(0.1 + 0.001 * row) for row in range(rows)]],
                  [[10.0] * rows, [_value(1e-4 - 1e-6 * row) for row in range(rows)]]],
        "async_paths": [[[_value(298.15 + 0.01 * row) for row in range(rows)]]],
        "potentiostats": [[[_value(0.1 + 0.001 * row) for row in range(rows)], [100.0] * rows]],
        "waves": waves,
    }


def encode_eis(measurement):
    """The columns (meta, impedances, synchronous paths, asynchronous paths,
    potentiostats), then path after path its waves: one per row in the older
    layout, else one per wave id."""
    columns = list(measurement["meta"])
    for group in ("impedances", "paths", "async_paths", "potentiostats"):
        for entry in measurement[group]:
            columns.extend(entry)
    payload = b"".join(_doubles(column) for column in columns)
    for path_waves in measurement["waves"]:
        payload += b"".join(_doubles(wave) for wave in path_waves)
    return payload


class JobResults:
    """The results of the jobs run so far, by job id."""

    def __init__(self, workstation):
        self.workstation = workstation
        self.measurements = {}

    async def protocol_version(self):
        """The version the workstation reports on "/id"."""
        identity = await self.workstation.endpoints["/id"](None, {})
        return identity["workstation"].get("protocol_version", 0)

    async def store(self, job_info, rows):
        """Models the job's measurement and stores it as its JOB_RESULT resource."""
        job_type = job_info["type"]
        header = {"job_info": dict(job_info)}
        if job_type in IMPEDANCE_JOB_TYPES:
            measurement = eis_measurement(job_type, rows, await self.protocol_version())
            payload, sub_type = encode_eis(measurement), "DATASET_AC"
            header["number_of_rows"] = rows
        else:
            measurement = dc_measurement(job_type, rows)
            payload, sub_type = encode_dc(measurement), "DATASET_DC"
        header["job_data_header"] = measurement["header"]
        stored = await self.workstation.commands["resource_put"](
            type="JOB_RESULT", name=f"{job_info['job_id']}.result", data=base64.b64encode(payload).decode(),
            sub_type=sub_type, created_by="JOB", job_id=job_info["job_id"], header=header)
        self.measurements[job_info["job_id"]] = {"resource": stored["resource"], "measurement": measurement}

    async def cmd_job_result_data(self, job_id):
        """The stored result of a job: its resource description and the measurement encoded in it."""
        if job_id not in self.measurements:
            raise KeyError(f"no result of job {job_id!r}")
        return self.measurements[job_id]
