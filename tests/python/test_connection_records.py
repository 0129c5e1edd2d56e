import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(10)


@pytest.mark.parametrize(
    "name",
    ["WorkstationInfo", "WorkstationStatus", "WebsocketConnectionInfo", "TlsCertificateInfo", "TlsVerificationResult"],
)
def test_no_constructor(name):
    with pytest.raises(TypeError, match=f"^_ostrel_link.{name}: No constructor defined!$"):
        getattr(o, name)()


RESOURCES = [
    ("empty", lambda: o.Resource(), (False, "", o.ResourceTypeEnum.UNDEFINED)),
    ("from id", lambda: o.Resource.from_id(o.ResourceTypeEnum.WAVE, "r-17"), (True, "r-17", o.ResourceTypeEnum.WAVE)),
    (
        "from id by keyword",
        lambda: o.Resource.from_id(resource_id="r-18", type=o.ResourceTypeEnum.JOB_RESULT),
        (True, "r-18", o.ResourceTypeEnum.JOB_RESULT),
    ),
    ("from empty id", lambda: o.Resource.from_id(o.ResourceTypeEnum.WAVE, ""), (False, "", o.ResourceTypeEnum.WAVE)),
]


@pytest.mark.parametrize("make, identity", [c[1:] for c in RESOURCES], ids=[c[0] for c in RESOURCES])
def test_resource(make, identity):
    resource = make()
    assert (resource.is_valid(), resource.get_id(), resource.get_type()) == identity
    assert (resource.get_name(), resource.get_creation_date(), resource.get_last_updated_date()) == ("", "", "")
    assert resource.get_size() == 0


def test_resource_type_must_be_a_member():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        o.Resource.from_id(2, "r-17")


def test_data_chunk_size_limit_is_a_read_only_class_constant():
    assert o.Resource.DATA_CHUNK_SIZE_LIMIT == o.Resource().DATA_CHUNK_SIZE_LIMIT == 393216
    with pytest.raises(AttributeError):
        o.Resource.DATA_CHUNK_SIZE_LIMIT = 1
    assert o.Resource.DATA_CHUNK_SIZE_LIMIT == 393216


LISTS = ["trusted_ca_files", "trusted_ca_certificates", "trusted_cert_fingerprints"]


def test_tls_configuration_defaults_and_arguments():
    empty = o.TlsConfiguration()
    assert [getattr(empty, name) for name in LISTS] == [[], [], []]
    assert empty.certificate_hostname == ""
    given = o.TlsConfiguration(("ca.pem",), ["PEM"], certificate_hostname="vq3.local")
    assert [getattr(given, name) for name in LISTS] == [["ca.pem"], ["PEM"], []]
    assert given.certificate_hostname == "vq3.local"


def test_tls_configuration_lists_are_copies():
    configuration = o.TlsConfiguration()
    configuration.trusted_cert_fingerprints.append("AB:CD")
    assert configuration.trusted_cert_fingerprints == []
    configuration.trusted_cert_fingerprints = ("AB:CD", "EF:01")
    assert configuration.trusted_cert_fingerprints == ["AB:CD", "EF:01"]


@pytest.mark.parametrize("name, value", [("trusted_ca_files", "ca.pem"), ("certificate_hostname", 3)])
def test_tls_configuration_refuses_wrong_types(name, value):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        o.TlsConfiguration(**{name: value})
    configuration = o.TlsConfiguration()
    with pytest.raises(TypeError):
        setattr(configuration, name, value)
    assert getattr(configuration, name) == getattr(o.TlsConfiguration(), name)
