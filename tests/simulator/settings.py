"""The workstation's settings: "/settings/get" and "/settings/set" with an
outcome per setting."""

from protocol import error_object, failed

DEFAULT_SETTINGS = {
    "system_name": "simulator",
    "beep_enabled": True,
    "display_brightness": 80,
    "line_frequency": 50.0,
}


def _kind(value):
    """The JSON kind of a value; bool is not a number here."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "double"
    if isinstance(value, str):
        return "string"
    return "other"


class Settings:
    def __init__(self, workstation):
        self.workstation = workstation
        self.values = dict(DEFAULT_SETTINGS)
        # name -> error code name: the setting is refused with that error.
        self.refused = {}

    def outcome(self, name, value):
        """Applies one setting; its result object."""
        if name not in self.values:
            return {"status": "FAILED",
                    "error": error_object("ID_NOT_FOUND", "could not find {0} with {1} '{2}'",
                                          ["setting", "name", name])}
        if name in self.refused:
            return {"status": "FAILED", "error": error_object(self.refused[name], "setting '{0}' refused", [name])}
        if _kind(value) != _kind(self.values[name]):
            return {"status": "FAILED",
                    "error": error_object("INVALID_PARAMETER", "invalid value for setting '{0}'", [name])}
        self.values[name] = value
        return {"status": "SUCCESS"}

    async def get(self, peer, request):
        return {"settings": self.values}

    async def set(self, peer, request):
        wanted = request.get("settings")
        if not isinstance(wanted, dict):
            return failed("PARAMETER_MISSING", "parameter '{0}' missing", ["settings"])
        outcomes = {name: self.outcome(name, value) for name, value in wanted.items()}
        if all(result["status"] == "SUCCESS" for result in outcomes.values()):
            return {"settings": outcomes}
        return {**failed("SETTINGS_NOT_APPLIED", "settings not applied"), "settings": outcomes}

    async def cmd_settings(self, values=None, refused=None):
        """Replaces the stored settings and the refused names; replies the settings."""
        if values is not None:
            self.values = dict(values)
        if refused is not None:
            self.refused = dict(refused)
        return {"settings": self.values}


def register(workstation):
    settings = Settings(workstation)
    workstation.endpoints.update({"/settings/get": settings.get, "/settings/set": settings.set})
    workstation.commands["settings"] = settings.cmd_settings
