"""Calibration and service jobs: the results that their finished JOB_DONE
messages carry, and the calibration data, mesh file and filter usage matrix
behind them.

"calibrate" is recorded with its parameters and has no result. The service jobs
carry the prefix U+1F6E0 U+FE0F "/" in their type. "set_calibration_data"
stores its "data" under the calibration type, path and indexes, as the
workstation keeps it (a spectra value by frequency); "get_calibration_data"
answers {"data": {"type", "value"}} in the protocol's form (spectra keyed
"{:.15e}"), or {} when nothing is stored under the key. "get_mesh_json_file"
answers the mesh file as base64 "content" of "file"; "set_mesh_json_file"
replaces it with the bytes of a CALIB_MESH resource ("resource_id"; an unknown
id leaves it as it was). "get_filter_usage_matrix" answers {"matrix"}. See
README.md.
"""

import base64

SERVICE_PREFIX = "\U0001F6E0\uFE0F/"
CALIBRATE = "calibrate"
SET_CALIBRATION_DATA = SERVICE_PREFIX + "set_calibration_data"
GET_CALIBRATION_DATA = SERVICE_PREFIX + "get_calibration_data"
GET_MESH_JSON_FILE = SERVICE_PREFIX + "get_mesh_json_file"
SET_MESH_JSON_FILE = SERVICE_PREFIX + "set_mesh_json_file"
GET_FILTER_USAGE_MATRIX = SERVICE_PREFIX + "get_filter_usage_matrix"

DEFAULT_MESH = b'{"mesh": [[0, 1], [1, 2]]}\n'
DEFAULT_MATRIX = [[0, 1], [1, 3], [2, 3]]


def _key(parameters):
    return (parameters.get("calibration_type"), parameters.get("calibration_path"),
            tuple(parameters.get("indexes", [])))


def _kept(data):
    """The item as the workstation keeps it: spectra by frequency, the rest as
    sent; spectra it cannot read are kept and answered as sent."""
    value = data.get("value")
    if data.get("type") == "spectra":
        try:
            value = {float(key): (float(point["real"]), float(point["imag"])) for key, point in value.items()}
        except (AttributeError, KeyError, TypeError, ValueError):
            return {"verbatim": data}
    return {"type": data.get("type"), "value": value}


def _answered(item):
    """The "data" of a reply: an item given by a command as it was given, spectra
    keyed by the frequency's "{:.15e}" text."""
    if "verbatim" in item:
        return item["verbatim"]
    if item["type"] != "spectra":
        return dict(item)
    return {"type": "spectra",
            "value": {f"{frequency:.15e}": {"real": float(real), "imag": float(imag)}
                      for frequency, (real, imag) in sorted(item["value"].items())}}


def _listed(item):
    """An item as the command `calibration_items` lists it: spectra as [frequency, real, imag]."""
    if "verbatim" in item:
        return {"data": item["verbatim"]}
    value = item["value"]
    if item["type"] == "spectra":
        value = [[frequency, real, imag] for frequency, (real, imag) in sorted(value.items())]
    return {"type": item["type"], "value": value}


class Calibration:
    def __init__(self, workstation):
        self.workstation = workstation
        self.items = {}
        self.calibrations = []
        self.mesh = DEFAULT_MESH
        self.mesh_shape = {"padded": True, "space_after": None, "omit": None}
        self.matrix = DEFAULT_MATRIX

    # Results of the job types

    def calibrate(self, job_info):
        self.calibrations.append(job_info["parameters"])

    def set_calibration_data(self, job_info):
        parameters = job_info["parameters"]
        data = parameters.get("data")
        if isinstance(data, dict):
            self.items[_key(parameters)] = _kept(data)

    def get_calibration_data(self, job_info):
        item = self.items.get(_key(job_info["parameters"]))
        return {} if item is None else {"data": _answered(item)}

    def mesh_content(self):
        content = base64.b64encode(self.mesh).decode()
        if not self.mesh_shape["padded"]:
            content = content.rstrip("=")
        space_after = self.mesh_shape["space_after"]
        if space_after is not None:
            content = content[:space_after] + " " + content[space_after:]
        return content

    def get_mesh_json_file(self, job_info):
        omit = self.mesh_shape["omit"]
        if omit == "file":
            return {}
        file = {"name": "mesh.json", "content": self.mesh_content()}
        if omit == "content":
            del file["content"]
        return {"file": file}

    def set_mesh_json_file(self, job_info):
        resources = self.workstation.resources
        resource = resources.stores["CALIB_MESH"].get(job_info["parameters"].get("resource_id"))
        if resource is not None:
            self.mesh = bytes(resource.data)

    def get_filter_usage_matrix(self, job_info):
        return {"matrix": self.matrix}

    # Control commands

    async def cmd_calibration_data(self, calibration_type, calibration_path, indexes, data):
        """Stores an item whose "data" is answered exactly as given (any JSON value)."""
        self.items[(calibration_type, calibration_path, tuple(indexes))] = {"verbatim": data}

    async def cmd_calibration_items(self):
        return {"items": [{"calibration_type": calibration_type, "calibration_path": calibration_path,
                           "indexes": list(indexes), **_listed(item)}
                          for (calibration_type, calibration_path, indexes), item in self.items.items()]}

    async def cmd_mesh_file(self, data=None, padded=True, space_after=None, omit=None):
        if omit not in (None, "file", "content"):
            raise ValueError(f"omit {omit!r}: null, 'file' or 'content'")
        if data is not None:
            self.mesh = base64.b64decode(data, validate=True)
        self.mesh_shape = {"padded": padded, "space_after": space_after, "omit": omit}
        return {"content": self.mesh_content(), "length": len(self.mesh)}

    async def cmd_filter_usage_matrix(self, matrix):
        self.matrix = matrix

    async def cmd_calibrations(self):
        return {"calibrations": self.calibrations}


def register(workstation):
    calibration = Calibration(workstation)
    workstation.job_results.update({
        CALIBRATE: calibration.calibrate,
        SET_CALIBRATION_DATA: calibration.set_calibration_data,
        GET_CALIBRATION_DATA: calibration.get_calibration_data,
        GET_MESH_JSON_FILE: calibration.get_mesh_json_file,
        SET_MESH_JSON_FILE: calibration.set_mesh_json_file,
        GET_FILTER_USAGE_MATRIX: calibration.get_filter_usage_matrix,
    })
    for name in ("calibration_data", "calibration_items", "mesh_file", "filter_usage_matrix", "calibrations"):
        workstation.commands[name] = getattr(calibration, f"cmd_{name}")
