"""Control jobs: the results that finished control and query jobs carry in their
JOB_DONE, and the device state behind them.

"switch_on" and "switch_on_quick" switch the named potentiostat on with the
request's coupling, bias and ranges; "switch_off" switches it off and
"switch_all_off" every one. "switch_on" answers what it applied,
"get_potentiostat_state" the state of the named potentiostat (off until
switched on) and "get_hardware_info" the device tree, HARDWARE_INFO until the
command `hardware_info` scripts another. Potentiostats are told apart by the
locator text as sent.

The set jobs store what they set and the queries read it back: the active gains
of a converter, the clock, a hardware property (also set by the command
`hardware_property`, any JSON value) and the hardware settings, whose channels
"get_hardware_settings" splits into synchronous ones (sampled by a KIR or KIRO
input) and asynchronous ones (every other). Every set and maintenance job is
recorded with its parameters (command `applied`); "reboot" drops the
connection shortly after its JOB_DONE. "measure_integral" answers a constant
1 mA integrated over the duration; "beep" and "sleep" finish without a result.
See README.md.
"""

import asyncio
import datetime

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


# Every gain of the hardware: what a converter uses until told otherwise.
ALL_GAINS = [0, 1, 2, 3]
# How long after its JOB_DONE a "reboot" drops the connection.
REBOOT_DELAY = 0.2
SET_AND_MAINTENANCE_JOBS = (
    "set_active_current_ranges", "set_active_gains", "set_bias", "set_cable_options", "set_date_time",
    "set_firmware_update", "set_hardware_property", "set_hardware_settings", "set_led_color", "set_voltage_range",
    "reboot", "initialize_rtc", "reenumerate_hardware")


def main_potentiostat_settings():
    """What the workstation samples before it is told anything: the main potentiostat's U and I."""
    return {
        "output_potentiostats": [{"uri": "MAIN:1:POT", "potentiostatic_polynomial": [0.0, 1.0],
                                  "galvanostatic_polynomial": [0.0, 1.0]}],
        "channels": [
            {"uri": "MAIN:1:POT:U~KIR:1:KIR_U", "dimension": "voltage", "unit": "V", "polynomial": [0.0, 1.0]},
            {"uri": "MAIN:1:POT:I~KIR:1:KIR_I", "dimension": "current", "unit": "A", "polynomial": [0.0, 1.0]}],
        "impedance_configurations": [{"numerator": "MAIN:1:POT:U~KIR:1:KIR_U",
                                      "denominator": "MAIN:1:POT:I~KIR:1:KIR_I", "impedance_name": ""}],
    }


def synchronous(channel):
    """A channel sampled by a KIR or KIRO input is sampled in parallel with the others."""
    converter = str(channel.get("uri", "")).partition("~")[2]
    return converter.startswith(("KIR:", "KIRO:"))


class Device:
    """What the set jobs set, for the queries to read back."""

    def __init__(self):
        self.hardware_info = HARDWARE_INFO
        self.gains = {}
        self.clock = None
        self.properties = {}
        self.settings = main_potentiostat_settings()
        self.applied = []

    def record(self, job_info):
        self.applied.append({"type": job_info["type"], "parameters": job_info["parameters"]})

    def set_active_gains(self, job_info):
        parameters = job_info["parameters"]
        self.gains[parameters.get("adc")] = list(parameters.get("indexes") or ALL_GAINS)

    def adc_state(self, job_info):
        return {"active_gain_indexes": self.gains.get(job_info["parameters"].get("adc"), ALL_GAINS)}

    def set_date_time(self, job_info):
        self.clock = job_info["parameters"].get("datetime")

    def date_time(self, job_info):
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
        return {"datetime": self.clock if self.clock is not None else now}

    def set_property(self, job_info):
        parameters = job_info["parameters"]
        self.properties[(parameters.get("uri"), parameters.get("key"))] = parameters.get("value")

    def property(self, job_info):
        """The value stored for the device and key; null for one never set."""
        parameters = job_info["parameters"]
        return {"value": self.properties.get((parameters.get("uri"), parameters.get("key")))}

    def set_hardware_settings(self, job_info):
        self.settings = job_info["parameters"]

    def hardware_settings(self, job_info):
        channels = self.settings.get("channels", [])
        impedances = [{**impedance, "impedance_name": impedance.get("impedance_name") or
                       f'{impedance.get("numerator", "")}/{impedance.get("denominator", "")}'}
                      for impedance in self.settings.get("impedance_configurations", [])]
        return {"sync_channels": [channel for channel in channels if synchronous(channel)],
                "impedance_configurations": impedances,
                "async_channels": [channel for channel in channels if not synchronous(channel)],
                "output_potentiostats": self.settings.get("output_potentiostats", [])}

    async def cmd_hardware_info(self, workstation=None, paths=None, potentiostats=None, cards=None):
        """Scripts the device tree "get_hardware_info" answers: each list given replaces the tree's own, the
        members of `workstation` are merged into its workstation."""
        tree = dict(self.hardware_info)
        if workstation is not None:
            tree["workstation"] = {**tree["workstation"], **workstation}
        for name, value in (("paths", paths), ("potentiostats", potentiostats), ("cards", cards)):
            if value is not None:
                tree[name] = value
        self.hardware_info = tree
        return {"hardware_info": tree}

    async def cmd_hardware_property(self, uri, key, value):
        """Stores a property value of any JSON kind, as "get_hardware_property" then reports it."""
        self.properties[(uri, key)] = value

    async def cmd_applied(self):
        return {"applied": self.applied}


def measured_integral(job_info):
    """A constant 1 mA integrated over the duration."""
    return {"value": 1e-3 * float(job_info["parameters"].get("duration", 0))}


async def drop_after_reboot(peer, job_info):
    await asyncio.sleep(REBOOT_DELAY)
    peer.connection.transport.abort()


def register(workstation):
    potentiostats = Potentiostats()
    device = Device()
    setters = {
        "set_active_gains": device.set_active_gains,
        "set_date_time": device.set_date_time,
        "set_hardware_property": device.set_property,
        "set_hardware_settings": device.set_hardware_settings,
    }

    def set_job(job_type):
        def apply(job_info):
            device.record(job_info)
            if job_type in setters:
                setters[job_type](job_info)
        return apply

    workstation.job_results.update({name: set_job(name) for name in SET_AND_MAINTENANCE_JOBS})
    workstation.job_after_done["reboot"] = drop_after_reboot
    workstation.commands["hardware_info"] = device.cmd_hardware_info
    workstation.commands["hardware_property"] = device.cmd_hardware_property
    workstation.commands["applied"] = device.cmd_applied
    workstation.job_results.update({
        "switch_on": potentiostats.switch_on_checked,
        "switch_on_quick": potentiostats.switch_on,
        "switch_off": potentiostats.switch_off,
        "switch_all_off": potentiostats.switch_all_off,
        "get_potentiostat_state": potentiostats.state,
        "get_hardware_info": lambda job_info: device.hardware_info,
        "get_adc_state": device.adc_state,
        "get_date_time": device.date_time,
        "get_hardware_property": device.property,
        "get_hardware_settings": device.hardware_settings,
        "measure_integral": measured_integral,
    })
