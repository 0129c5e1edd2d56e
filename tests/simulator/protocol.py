"""The protocol's message shapes, as the workstation writes them."""

# Error codes the simulator reports, by name.
ERROR_CODES = {
    "NONE": 0x0,
    "OPERATION_TIMED_OUT": 0x1007,
    "JSON_MALFORMED": 0x2000,
    "JSON_OBJECT_EXPECTED": 0x2001,
    "ENDPOINT_NOT_FOUND": 0x2002,
    "TYPE_NAME_UNKNOWN": 0x2003,
    "PARAMETER_MISSING": 0x4000,
    "PARAMETER_VALUE_TOO_HIGH": 0x4004,
    "INVALID_PARAMETER": 0x400F,
    "ID_NOT_FOUND": 0x4010,
    "SETTINGS_NOT_APPLIED": 0x8000,
    "SETTING_OK_BUT_NOT_COMMITTED": 0x8001,
    "STOP_CONDITION_TRIGGERED": 0x10001,
    "STOPPED_MANUALLY": 0x10003,
    "RESOURCE_CREATION_FAILED": 0x20000,
    "RESOURCE_CONTENT_INVALID": 0x20002,
    "RESOURCE_NOT_WRITABLE": 0x20003,
    "QUEUE_FULL": 0x40001,
}


def error_object(code, message, parameters=()):
    return {"number": ERROR_CODES[code], "code": code, "message": message,
            "message_parameters": list(parameters)}


def reply_to(request, fields):
    """A REPLY to the request; `fields` may override "status" (default SUCCESS)."""
    return {"type": "REPLY", "request_id": request["request_id"], "status": "SUCCESS", **fields}


def failed(code, message, parameters=()):
    return {"status": "FAILED", "error": error_object(code, message, parameters)}


def endpoint_not_found(path):
    return failed("ENDPOINT_NOT_FOUND", "endpoint '{0}' not found", [path])
