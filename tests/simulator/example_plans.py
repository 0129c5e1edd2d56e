"""The control commands that give the example's jobs what they need, in the
order it starts them: setting and reading back the hardware settings and
switching the potentiostat on finish at once, an impedance spectrum and then a cyclic voltammogram send live data and leave a
result. One `job_plan` line each on standard output, to be written to the
workstation's standard input. The live data are the rows of the result the
workstation stores.
"""

import json

from identity import DEFAULT_IDENTITY
from results import dc_measurement, eis_measurement

IMPEDANCE_ROWS = 6
DC_ROWS = 21
DC_ROWS_PER_EVENT = 7
# Seconds between two live-data events, so that the progress can be watched.
INTERVAL = 0.05


def eis_plan(protocol_version=DEFAULT_IDENTITY["protocol_version"]):
    m = eis_measurement("eis", IMPEDANCE_ROWS, protocol_version)
    steps = [{"header_eis": m["header"]}]
    meta_names = m["header"]["meta"]["dimensions"]
    wave_ids = m["meta"][meta_names.index("wave_id")] if "wave_id" in meta_names else range(IMPEDANCE_ROWS)
    sent = set()
    for row, wave_id in enumerate(wave_ids):
        def at(groups):
            return [[column[row] for column in entry] for entry in groups]
        # A row carries its wave only when it is the first to use it.
        first = wave_id >= 0 and wave_id not in sent
        sent.add(wave_id)
        waves = [path[int(wave_id)] if first else [] for path in m["waves"]]
        steps.append({"row_eis": {"impedances": at(m["impedances"]), "paths": at(m["paths"]), "paths_waves": waves,
                                  "async_paths": at(m["async_paths"]), "potentiostats": at(m["potentiostats"]),
                                  "meta": [column[row] for column in m["meta"]]}})
    steps.append({"live_data_finished": True})
    return {"cmd": "job_plan", "steps": steps, "interval": INTERVAL, "result_rows": IMPEDANCE_ROWS}


def cv_plan():
    m = dc_measurement("cv", DC_ROWS)
    rows = [list(row) for row in zip(*m["columns"])]
    steps = [{"header": m["header"]}]
    steps += [{"rows": rows[first:first + DC_ROWS_PER_EVENT]} for first in range(0, DC_ROWS, DC_ROWS_PER_EVENT)]
    steps.append({"live_data_finished": True})
    return {"cmd": "job_plan", "steps": steps, "interval": INTERVAL, "result_rows": DC_ROWS}


def example_plans():
    return [{"cmd": "job_plan", "times": 3}, eis_plan(), cv_plan()]


if __name__ == "__main__":
    for plan in example_plans():
        print(json.dumps(plan))
