import enum
import pydoc

import pytest

import _ostrel_link as o

ERROR_CODES = [
    ("NONE", 0x0),
    ("CONNECTION_NOT_ESTABLISHED", 0x1000),
    ("ALREADY_CONNECTED", 0x1001),
    ("CONNECTION_FAILED", 0x1002),
    ("CONNECTION_BROKEN", 0x1003),
    ("CONNECTION_WAS_CLOSED", 0x1004),
    ("FAILED_TO_WRITE_TO_SOCKET", 0x1005),
    ("FAILED_TO_READ_FROM_SOCKET", 0x1006),
    ("OPERATION_TIMED_OUT", 0x1007),
    ("CONNECTION_DNS_ERROR", 0x1008),
    ("CONNECTION_HTTP_ERROR", 0x1009),
    ("UNAUTHORIZED", 0x100A),
    ("FAILED_TO_ESTABLISH_WEBSOCKET_CONNECTION", 0x100B),
    ("PROTOCOL_VERSION_MISMATCH", 0x100C),
    ("CONNECTION_OF_ANOTHER_PROCESS", 0x100D),
    ("JSON_MALFORMED", 0x2000),
    ("JSON_OBJECT_EXPECTED", 0x2001),
    ("ENDPOINT_NOT_FOUND", 0x2002),
    ("TYPE_NAME_UNKNOWN", 0x2003),
    ("PARAMETER_MISSING", 0x4000),
    ("PARAMETER_FORMAT_INVALID", 0x4001),
    ("PARAMETER_FORMAT_INVALID_HINT", 0x4002),
    ("PARAMETER_IS_NOT_A_NUMBER", 0x4003),
    ("PARAMETER_VALUE_TOO_HIGH", 0x4004),
    ("PARAMETER_VALUE_TOO_LOW", 0x4005),
    ("PARAMETER_RELATIVE_CONSTRAINT_VIOLATED", 0x4006),
    ("PARAMETER_CONSTRAINT_VIOLATED", 0x4007),
    ("RAMP_ODR_CONSTRAINT_VIOLATED", 0x4008),
    ("PARAMETER_COMBINATION_INVALID", 0x4009),
    ("PARAMETER_VALUES_TOO_CLOSE", 0x400A),
    ("PARAMETER_STRING_LENGTH_INVALID", 0x400B),
    ("PARAMETER_VECTOR_SIZE_INVALID", 0x400C),
    ("PARAMETER_SYMBOLIC_PATH_INVALID", 0x400D),
    ("PROPERTY_OBJECT_MISSING", 0x400E),
    ("INVALID_PARAMETER", 0x400F),
    ("ID_NOT_FOUND", 0x4010),
    ("SETTINGS_NOT_APPLIED", 0x8000),
    ("SETTING_OK_BUT_NOT_COMMITTED", 0x8001),
    ("TLS_NOT_SUPPORTED_BY_LIBRARY", 0x8002),
    ("TLS_SETUP_FAILED", 0x8003),
    ("TLS_HANDSHAKE_FAILED", 0x8004),
    ("TLS_CERTIFICATE_INVALID", 0x8005),
    ("TLS_PRIVATE_KEY_INVALID", 0x8006),
    ("TLS_KEY_CERTIFICATE_MISMATCH", 0x8007),
    ("TLS_CERTIFICATE_EXPIRED", 0x8008),
    ("STOP_CONDITION_MISCONFIGURED", 0x10000),
    ("STOP_CONDITION_TRIGGERED", 0x10001),
    ("STOPPED_MANUALLY_BEFORE_RUN", 0x10002),
    ("STOPPED_MANUALLY", 0x10003),
    ("RESOURCE_CREATION_FAILED", 0x20000),
    ("RESOURCE_TYPE_MISMATCH", 0x20001),
    ("RESOURCE_CONTENT_INVALID", 0x20002),
    ("RESOURCE_NOT_WRITABLE", 0x20003),
    ("QUEUE_BYPASS_NOT_ALLOWED", 0x40000),
    ("QUEUE_FULL", 0x40001),
    ("RESULT_DATA_DISCARDED", 0x40002),
    ("FILE_NOT_FOUND", 0x80000),
    ("FILE_COULD_NOT_BE_OPENED", 0x80001),
    ("FILE_COULD_NOT_BE_CLOSED", 0x80002),
    ("FILE_COULD_NOT_BE_READ", 0x80003),
    ("FILE_COULD_NOT_BE_WRITTEN", 0x80004),
    ("FILE_IS_EMPTY", 0x80005),
    ("FILE_VERSION_NOT_SUPPORTED", 0x80006),
    ("POT_STATUS_MISMATCH", 0x100000),
    ("PSEUDO_GAL_NEEDS_GAL", 0x100001),
    ("POTENTIOSTAT_COUPLING_MISMATCH", 0x100002),
    ("HARDWARE_CONFIGURATION_ISSUE", 0x100003),
    ("POTENTIOSTAT_SWITCH_ON_ISSUE", 0x100004),
    ("CALIBRATION_TYPE_UNKNOWN", 0x200000),
    ("CALIBRATION_GAIN_CALIB_ERROR", 0x200001),
    ("CALIBRATION_NO_SETTINGS", 0x200002),
    ("CALIBRATION_ERROR", 0x200003),
    ("PREMATURELY_STOPPED", 0x200004),
    ("OUT_OF_MEMORY", 0x400000),
    ("UNEXPECTED_EXCEPTION", 0x800000),
    ("UNKNOWN_ERR", 0xBADF00D),
]

DRIFT_CORRECTION_DOCS = {
    "FULL": "both estimators: spectral matched filter at exactly one recorded period, regression over the period "
    "means above. The default.",
    "DC_ONLY": "only the regression over the period means, so nothing at one recorded period. For a sample driven "
    "into its nonlinearity, where the unexcited bins carry distortion rather than drift.",
    "OFF": "no correction. The drift is still estimated and reported per path, nothing is subtracted from the "
    "measured lines.",
}

# Python name, class docstring (paragraphs), members in iteration order, member docstrings.
ENUMS = [
    (
        "SettingType",
        ["Type enumeration for Setting values"],
        [("UNINITIALIZED", 0), ("BOOL", 1), ("INT", 2), ("DOUBLE", 3), ("STRING", 4)],
        {
            "UNINITIALIZED": "uninitialized setting",
            "BOOL": "boolean setting",
            "INT": "integer setting",
            "DOUBLE": "double precision floating point setting",
            "STRING": "string setting",
        },
    ),
    (
        "JobStatusEnum",
        ["Enum which indicates the status of the job."],
        [("UNKNOWN", 0), ("PENDING", 1), ("RUNNING", 2), ("FINISHED", 3), ("FAILED", 4), ("DELETED", 5)],
        {},
    ),
    (
        "OstrelLinkConnectionStatusEnum",
        ["Indicates the connection status."],
        [("DISCONNECTED", 0), ("CONNECTED", 1)],
        {},
    ),
    (
        "JobStatusDetailEnum",
        ["An enum that explains the status in more detail."],
        [
            ("NOT_FINISHED", 0),
            ("RUN_TO_COMPLETION", 1),
            ("NOT_CONNECTED", 2),
            ("FAILED_TO_CREATE", 3),
            ("CANCELLED_BEFORE_RUN", 4),
            ("STOPPED_BY_USER", 5),
            ("FUNCTIONAL_LIMIT_OCCURRED", 6),
            ("SAFETY_LIMIT_OCCURRED", 7),
            ("CONNECTION_LOSS", 8),
            ("RUNTIME_ERROR", 9),
        ],
        {},
    ),
    (
        "QueueStopModeEnum",
        ["Enum with which you can select what should happen when the criteria is met."],
        [("QUEUE_STOP_MODE_FLUSH", 0), ("QUEUE_STOP_MODE_CONTINUE", 1)],
        {
            "QUEUE_STOP_MODE_FLUSH": "flush all the following jobs",
            "QUEUE_STOP_MODE_CONTINUE": "continue with the following job",
        },
    ),
    (
        "PotentiostatCoupling",
        ["Enum with which you can select the feedback mode."],
        [("POTENTIOSTATIC", 0), ("GALVANOSTATIC", 1), ("FRA_PROBE", 2)],
        {
            "POTENTIOSTATIC": "voltage feedback",
            "GALVANOSTATIC": "current feedback",
            "FRA_PROBE": "internal feedback, mode must be used in combination with an FRA probe",
        },
    ),
    (
        "DriftCorrection",
        ["Enum with which you can select how much of the drift correction an EIS measurement applies."],
        [("FULL", 0), ("DC_ONLY", 1), ("OFF", 2)],
        DRIFT_CORRECTION_DOCS,
    ),
    (
        "CalibrationTypesEnum",
        ["Enum which indicates the type of the calibration."],
        # Declared in this order, not in the order of the values.
        [
            ("DC", 2),
            ("MAIN_SHUNTS_DC", 3),
            ("EXTERNAL_POTENTIOSTAT_DC", 4),
            ("DUMP", 0),
            ("LOAD", 1),
            ("FILTER", 5),
            ("GAIN", 6),
            ("KIR_FILTER", 7),
            ("KIR_GAIN", 8),
            ("KIRO_FILTER", 9),
            ("KIRO_GAIN", 10),
            ("KIRO_DC_GAIN", 11),
            ("VOLTAGE_RANGE", 12),
            ("SHUNT_OPEN", 13),
            ("SHUNT_LOAD", 14),
            ("SHUNT_SHORT", 15),
            ("SHUNT_REFERENCE", 16),
            ("MAIN_VOLTAGE_RANGE", 17),
            ("MAIN_SHUNT_OPEN", 18),
            ("MAIN_SHUNT_LOAD", 19),
            ("MAIN_SHUNT_SHORT", 20),
            ("REFERENCE_ADC", 21),
        ],
        {"DC": "perform full DC calibration"},
    ),
    (
        "CalibrationDataTypeEnum",
        ["Enum which indicates the data type of the calibration data."],
        [("UNDEFINED", 0), ("FLOAT", 1), ("FLOAT_VECTOR", 2), ("SPECTRA", 3), ("STRING", 4)],
        {},
    ),
    (
        "ResourceTypeEnum",
        ["Enum which indicates the type of the resource."],
        [
            ("UNDEFINED", 0),
            ("FIRMWARE_UPDATE", 1),
            ("WAVE", 2),
            ("CALIB_MESH", 3),
            ("OSTREL_BINARY", 4),
            ("DEBUG_INFO", 5),
            ("JOB_RESULT", 6),
        ],
        {},
    ),
    ("ErrorCodeEnum", ["Enum which indicates error codes for various operations."], ERROR_CODES, {}),
    (
        "WorkstationModeEnum",
        [
            "Enum indicating the operating mode of the VQ3",
            "Indicates whether the device can be used normally or whether it is in recovery mode for resetting "
            "settings.",
        ],
        [("NORMAL", 0), ("RECOVERY", 1), ("FAILSAFE", 2), ("EMULATION", 1000)],
        {},
    ),
    (
        "LogSeverityEnum",
        ["Enum indicating the severity of a log message."],
        [("DEBUG", 0), ("MESSAGE", 1), ("WARNING", 2), ("CRITICAL_ERROR", 3)],
        {},
    ),
    (
        "EventTypeEnum",
        [
            "Enum which indicates the type of an event sent by the VQ3.",
            "The value is returned by :meth:`ostrel_link.OstrelLinkEventHandler.get_type`, which tells for which\n"
            "    event a handler made by one of the event handler factories was registered.",
        ],
        [
            ("UNKNOWN", 0),
            ("JOB_STATUS_UPDATE", 1),
            ("MESSAGE_FROM_JOB", 2),
            ("MESSAGE_FROM_SERVER", 3),
            ("JOB_DONE", 4),
            ("LIVE_DATA_HEADER", 5),
            ("LIVE_DATA_HEADER_EIS", 6),
            ("LIVE_DATA_ROWS", 7),
            ("LIVE_DATA_ROW_EIS", 8),
            ("LIVE_DATA_WAVES", 9),
            ("LIVE_DATA_FINISHED", 10),
        ],
        {},
    ),
]


def test_enums_are_declared_in_module_order():
    declared = [name for name, value in vars(o).items() if isinstance(value, type) and issubclass(value, enum.Enum)]
    # DatasetType comes with the dataset classes, after these.
    assert declared == [entry[0] for entry in ENUMS] + ["DatasetType"]


@pytest.mark.parametrize("name, doc, members, member_docs", ENUMS, ids=[entry[0] for entry in ENUMS])
def test_enum(name, doc, members, member_docs):
    cls = getattr(o, name)
    assert cls.__bases__ == (enum.Enum,)
    assert cls.__module__ == "_ostrel_link"
    assert cls.__doc__ == "\n" + "\n\n".join(f"    {paragraph}" for paragraph in doc) + "\n"
    assert [(member.name, member.value) for member in cls] == members
    for member_name, value in members:
        assert cls(value) is cls[member_name]
        assert not hasattr(o, member_name)
        assert vars(cls[member_name]).get("__doc__") == member_docs.get(member_name)
    first = cls[members[0][0]]
    assert first != members[0][1]
    assert first.value == members[0][1]


def test_value_without_member_is_refused():
    with pytest.raises(ValueError):
        o.WorkstationModeEnum(3)


TRACK_NAMES = [
    ("TIME", "time"),
    ("VOLTAGE", "voltage"),
    ("CURRENT", "current"),
    ("FREQUENCY", "frequency"),
    ("PERIODS", "periods"),
    ("IMPEDANCE_ABSOLUTE", "|impedance|"),
    ("PHASE", "phase"),
    ("IMPEDANCE_ERROR", "impedance error"),
    ("PHASE_ERROR", "phase error"),
    ("IMPEDANCE_DRIFT", "impedance drift"),
    ("PHASE_DRIFT", "phase drift"),
    ("DC", "dc"),
    ("AMPLITUDE", "amplitude"),
    ("GAIN", "gain"),
    ("FILTER", "filter"),
    ("THD", "thd"),
    ("DRIFT", "drift"),
    ("SHUNT", "shunt"),
    ("BANDWITH", "bandwith"),
    ("WAVE_ID", "wave_id"),
    ("WAVE_SIZE", "wave_size"),
]

UNIT_NAMES = [
    ("TIME", "s"),
    ("VOLTAGE", "V"),
    ("CURRENT", "A"),
    ("FREQUENCY", "Hz"),
    ("PERIODS", ""),
    ("IMPEDANCE_ABSOLUTE", "\u2126"),
    ("PHASE_RAD", "rad"),
    ("IMPEDANCE_ERROR", ""),
    ("PHASE_ERROR", ""),
    ("IMPEDANCE_DRIFT", ""),
    ("PHASE_DRIFT", ""),
    ("GAIN", ""),
    ("FILTER", ""),
    ("FILTER_HZ", "Hz"),
    ("THD", "%"),
    ("DRIFT", "1/period"),
    ("SHUNT", ""),
    ("BANDWITH", ""),
    ("WAVE_ID", ""),
    ("WAVE_SIZE", ""),
]

CONNECTION_FLAGS = [
    ("NONE", 0),
    ("USE_SSL", 1),
    ("SKIP_SSL_CERT_VALIDATION", 2),
    ("SKIP_SSL_HOSTNAME_MATCHING", 4),
    ("SSL_DO_NOT_USE_SYSTEM_CAS", 8),
    ("IGNORE_PROTOCOL_MISMATCH", 16),
    ("SSL_VERIFY_CUSTOM_HOSTNAME", 32),
]

CONSTANT_CLASSES = [
    ("TrackNames", "Constants for track names used in datasets.", TRACK_NAMES),
    ("UnitNames", "Constants for unit names used in datasets.", UNIT_NAMES),
    ("OstrelLinkConnectionFlags", "Flags for the OstrelLink connection.", CONNECTION_FLAGS),
]


@pytest.mark.parametrize("name, doc, constants", CONSTANT_CLASSES, ids=[entry[0] for entry in CONSTANT_CLASSES])
def test_constant_class(name, doc, constants):
    cls = getattr(o, name)
    assert cls.__doc__ == f"\n    {doc}\n"
    assert [attribute for attribute in vars(cls) if not attribute.startswith("_")] == [n for n, _ in constants]
    for attribute, value in constants:
        assert getattr(cls, attribute) == value
        assert type(getattr(cls, attribute)) is type(value)
    with pytest.raises(AttributeError):
        setattr(cls, constants[0][0], constants[1][1])
    assert getattr(cls, constants[0][0]) == constants[0][1]
    with pytest.raises(TypeError, match=f"^_ostrel_link.{name}: No constructor defined!$"):
        cls()


# The docstrings of constants, as help() finds them (None: the constant has none).
CONSTANT_DOCS = [
    (o.OstrelLinkConnectionFlags, "USE_SSL", None),
    (o.OstrelLinkConnectionFlags, "SKIP_SSL_CERT_VALIDATION", "Skip any TLS certificate check"),
    (o.OstrelLinkConnectionFlags, "SKIP_SSL_HOSTNAME_MATCHING", "Skip only TLS certificate hostname check"),
    (o.OstrelLinkConnectionFlags, "SSL_DO_NOT_USE_SYSTEM_CAS", "Do not trust CAs supplyed by the OS"),
    (o.xml.XmlFormatVersion, "CURRENT", "The file format version this library writes."),
    (o.xml.XmlFormatVersion, "MINIMUM_SUPPORTED", "The oldest file format version this library can read."),
]


@pytest.mark.parametrize("cls, name, doc", CONSTANT_DOCS, ids=[f"{c.__name__}.{n}" for c, n, _ in CONSTANT_DOCS])
def test_constant_docstrings(cls, name, doc):
    assert vars(cls)[name].__doc__ == doc
    if doc is not None:
        assert doc in pydoc.render_doc(cls, renderer=pydoc.plaintext)


def test_connection_flags_combine():
    flags = o.OstrelLinkConnectionFlags
    assert flags.USE_SSL | flags.SKIP_SSL_CERT_VALIDATION == 3
