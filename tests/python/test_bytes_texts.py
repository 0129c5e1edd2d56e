"""Every text a caller can give as bytes, given as bytes that are not UTF-8,
through every call that reports it back: each error, each exception and each
setting reads as text, each byte that starts no UTF-8 sequence as U+FFFD."""

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(60)

HOST = "127.0.0.1"
E = o.ErrorCodeEnum
F = o.OstrelLinkConnectionFlags
WAVE = o.ResourceTypeEnum.WAVE
TLS_FLAGS = F.USE_SSL | F.SSL_DO_NOT_USE_SYSTEM_CAS
BAD = b"\xff\xc3("


def connected(cls, workstation):
    link = cls(HOST, str(workstation.port))
    link.connect()
    return link


def with_host(cls, workstation, tmp):
    return cls(b"work" + BAD, str(workstation.port)).connect()


def with_port(cls, workstation, tmp):
    return cls(HOST, str(workstation.port).encode() + BAD).connect()


def with_destination(cls, workstation, tmp):
    link = cls(HOST, str(workstation.port))
    link.set_destination_host(HOST.encode() + BAD, str(workstation.port).encode())
    return link.connect()


def with_host_over_tls(cls, workstation, tmp):
    return cls(b"work" + BAD, str(workstation.port), TLS_FLAGS).connect()


def identity_of_host(cls, workstation, tmp):
    return cls(b"work" + BAD, str(workstation.port)).id(2.0)


def identity_of_port(cls, workstation, tmp):
    return cls(HOST, BAD).id(2.0)


def with_credentials(cls, workstation, tmp):
    workstation.call("configure", credentials={"user": "operator", "password": "right"})
    link = cls(HOST, str(workstation.port), 0, b"operator" + BAD, b"pass" + BAD)
    try:
        return link.connect()
    finally:
        workstation.call("configure", credentials=None)


def with_credentials_set_later(cls, workstation, tmp):
    workstation.call("configure", credentials={"user": "operator", "password": "right"})
    link = cls(HOST, str(workstation.port))
    link.set_http_authentication_info(BAD, BAD)
    try:
        return link.connect()
    finally:
        workstation.call("configure", credentials=None)


def with_tls_texts(cls, workstation, tmp):
    configuration = o.TlsConfiguration([bytes(tmp) + b"/ca" + BAD], [b"PEM" + BAD],
                                       [b"AA:" + BAD], b"host" + BAD)
    link = cls(HOST, str(workstation.port), TLS_FLAGS | F.SSL_VERIFY_CUSTOM_HOSTNAME)
    link.ssl_set_tls_configuration(configuration)
    return [configuration.trusted_ca_files, configuration.trusted_ca_certificates,
            configuration.trusted_cert_fingerprints, configuration.certificate_hostname, link.connect()]


def upload_from_path(cls, workstation, tmp):
    return connected(cls, workstation).create_resource_from_file(WAVE, bytes(tmp) + b"/missing" + BAD)


def upload_from_folder(cls, workstation, tmp):
    folder = bytes(tmp) + b"/folder" + BAD
    (tmp / folder.decode("utf-8", "surrogateescape").rsplit("/", 1)[1]).mkdir()
    return connected(cls, workstation).create_resource_from_file(WAVE, folder)


def upload_with_name(cls, workstation, tmp):
    source = tmp / "source.bin"
    source.write_bytes(b"bytes")
    return connected(cls, workstation).create_resource_from_file(WAVE, source, resource_name=BAD)


def resource_named(cls, workstation, tmp):
    return connected(cls, workstation).create_resource(WAVE, BAD)


def download_to_path(cls, workstation, tmp):
    link = connected(cls, workstation)
    resource = link.create_resource(WAVE, "r")
    (tmp / "file").write_bytes(b"")
    return link.download_resource_to_file(resource, bytes(tmp) + b"/file/" + BAD)


def resource_of_id(cls, workstation, tmp):
    resource = o.Resource.from_id(WAVE, b"id" + BAD)
    link = connected(cls, workstation)
    return [resource.get_id(), resource.get_name(), link.download_resource_to_file(resource, tmp / "saved"),
            link.delete_resource(resource), link.get_updated_resource_info(resource)]


def snapshot_from_path(cls, workstation, tmp):
    return o.MevImporter().import_from_file_as_dc_dataset(bytes(tmp) + b"/missing" + BAD)


def xml_from_path(cls, workstation, tmp):
    return o.xml.OXmlImporter().import_from_file(bytes(tmp) + b"/missing" + BAD)


# What a caller gives as bytes, and a call that reports it back; each runs with
# OstrelLink and with OstrelLinkExc.
TEXTS = [
    ("host", with_host),
    ("port", with_port),
    ("destination host and port", with_destination),
    ("host over TLS", with_host_over_tls),
    ("host of the identity query", identity_of_host),
    ("port of the identity query", identity_of_port),
    ("user and password", with_credentials),
    ("user and password set later", with_credentials_set_later),
    ("TLS texts", with_tls_texts),
    ("path of an upload", upload_from_path),
    ("path of a folder to upload", upload_from_folder),
    ("name of an upload", upload_with_name),
    ("resource name", resource_named),
    ("path of a download", download_to_path),
    ("resource id", resource_of_id),
    ("path of a snapshot", snapshot_from_path),
    ("path of an XML file", xml_from_path),
]


def readable(result):
    """Every text of the result, read as Python reads it."""
    if isinstance(result, list):
        return [readable(item) for item in result]
    if isinstance(result, o.ErrorObject):
        return [result.get_message_format_string(), result.get_message_formatted(), str(result),
                [str(p) for p in result.get_message_parameters()]]
    if isinstance(result, o.Resource):
        return [result.get_id(), result.get_name()]
    if isinstance(result, bytes):
        raise AssertionError(f"bytes read back: {result!r}")
    return result


def texts_of(value):
    if isinstance(value, list):
        return [text for item in value for text in texts_of(item)]
    return [value] if isinstance(value, str) else []


@pytest.mark.parametrize("cls", [o.OstrelLink, o.OstrelLinkExc], ids=["OstrelLink", "OstrelLinkExc"])
@pytest.mark.parametrize("call", [c[1] for c in TEXTS], ids=[c[0] for c in TEXTS])
def test_texts_given_as_bytes_read_back_as_text(workstation, tmp_path, capfd, cls, call):
    try:
        texts = readable(call(cls, workstation, tmp_path))
    except o.OstrelLinkException as raised:
        texts = [str(raised), readable(raised.error)]
    assert all(isinstance(text, str) for text in texts_of(texts))
    # The bytes given show, repaired, wherever a text carries them.
    assert not any("\udcff" in text for text in texts_of(texts))
    capfd.readouterr()
