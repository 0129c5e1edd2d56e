"""Control jobs: the results that finished switching, state and hardware
description jobs carry in their JOB_DONE, and the potentiostat states behind them.

"switch_on" and "switch_on_quick" switch the named potentiostat on with the
request's coupling, bias and ranges; "switch_off" switches it off and
"switch_all_off" every one. "switch_on" answers what it applied,
"get_potentiostat_state" the state of the named potentiostat (off until
switched on) and "get_hardware_info" HARDWARE_INFO. The other switching jobs,
"reenumerate_hardware", "beep" and "sleep" finish without a result. Potentiostats
are told apart by the locator text as sent. See README.md.
"""

from identity import DEFAULT_IDENTITY

HARDWARE_INFO = {
    "workstation": DEFAULT_IDENTITY,
    "paths": [
        {"url": "MAIN:1:POT:U", "urn": "354531:POT:U", "sampling": "simultan", "source": "voltage", "relevance": 1.0,
         "gain_ranges": [{"index": 0, "enabled": True, "nominal_gain": 1.0},
                         {"index": 1, "enabled": False, "nominal_gain": 10.0}],
         "filter_ranges": [{"index": 0, "enabled": True, "frequency": 1.0e6}]},
        {"url": "MAIN:1:POT:I", "urn": "354531:POT:I", "sampling": "simultan", "source": "shunt", "relevance": 0.5,
         "gain_ranges": [{"index": 0, "enabled": True, "nominal_gain": 1.0}],
         "filter_ranges": []}],
    "potentiostats": [
        {"url": "MAIN:1:POT", "urn": "354531:POT", "identifier": "354531", "serialnumber": "354531",
         "software": "2.1.0", "has_calibration_data": True, "dac_resolution": 16,
         "current_ranges": [{"index": 0, "enabled": True, "current": 1.0, "resistance": 1.0},
                            {"index": 1, "enabled": True, "current": 1.0e-3, "resistance": 1.0e3},
                            {"index": 2, "enabled": False, "current": 1.0e-6, "resistance": 1.0e6}],
         "voltage_ranges": [{"index": 0, "voltage": 4.0}, {"index": 1, "voltage": 10.0}],
         "bandwidth_ranges": [{"index": 0, "enabled": True}, {"index": 1, "enabled": False}],
         "compliance_ranges": [{"index": 0, "compliance": 14.0}, {"index": 1, "compliance": 30.0}]}],
    "cards": [{"name": "KIRO", "symbol": "KIRO", "serialnumber": "C-0042", "firmware": "3.4", "hardware": "B"}],
}


def off_state():
    return {"switched_on": False, "autocompensation_on": True, "bias": 0.0, "coupling": "POTENTIOSTATIC",
            "voltage_range_index": 0, "compliance_range_index": 0, "current_range_index": 0, "bandwidth_index": 0,
            "current_range_integration_time": 0.1, "current_range_relaxation_time": 0.05,
            "active_current_range_indexes": [0, 1], "active_bandwidth_indexes": [0]}


class Potentiostats:
    def __init__(self):
        self.states = {}

    def state(self, job_info):
        return self.states.get(job_info["parameters"].get("potentiostat"), off_state())

    def switch_on(self, job_info):
        parameters = job_info["parameters"]
        self.states[parameters.get("potentiostat")] = {
            **off_state(), "switched_on": True, "bias": float(parameters.get("bias", 0.0)),
            "coupling": parameters.get("coupling", "POTENTIOSTATIC"),
            "voltage_range_index": parameters.get("voltage_range_index", 0),
            "compliance_range_index": parameters.get("compliance_range_index", 0)}

    def switch_on_checked(self, job_info):
        """Switches on and answers what was applied: the bias, as voltage or as current by the coupling."""
        self.switch_on(job_info)
        state = self.state(job_info)
        galvanostatic = state["coupling"] == "GALVANOSTATIC"
        return {"applied_bias": state["bias"], "voltage": 0.0 if galvanostatic else state["bias"],
                "current": state["bias"] if galvanostatic else 0.0}

    def switch_off(self, job_info):
        self.states.pop(job_info["parameters"].get("potentiostat"), None)

    def switch_all_off(self, job_info):
        self.states.clear()


def register(workstation):
    potentiostats = Potentiostats()
    workstation.job_results.update({
        "switch_on": potentiostats.switch_on_checked,
        "switch_on_quick": potentiostats.switch_on,
        "switch_off": potentiostats.switch_off,
        "switch_all_off": potentiostats.switch_all_off,
        "get_potentiostat_state": potentiostats.state,
        "get_hardware_info": lambda job_info: HARDWARE_INFO,
    })
