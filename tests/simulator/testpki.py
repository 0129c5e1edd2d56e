"""Certificates for TLS tests, made fresh into a directory.

A test CA issues leaves for localhost/127.0.0.1, for a wrong host and an expired
one, and localhost leaves whose common names are of other string types. A second, name-constrained root issues an intermediate whose own name lies
outside the constraints, with a localhost leaf under it. The manifest lists the
files and, per certificate, the values a client should report about it.
"""

import base64
import datetime
import hashlib
import ipaddress
import pathlib
import textwrap

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

ISSUED = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
FAR_FUTURE = datetime.datetime(2099, 12, 31, tzinfo=datetime.timezone.utc)
EXPIRED_AT = datetime.datetime(2024, 6, 1, tzinfo=datetime.timezone.utc)

LOCAL_NAMES = [
    x509.DNSName("localhost"),
    x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
    x509.DNSName("workstation.test"),
]


def _name(common_name, name_type=_ASN1Type.UTF8String):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Ostrel Test"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name, _type=name_type),
    ])


def _certificate(subject, key, issuer, issuer_key, *, ca, names=None, constraints=None,
                 not_after=FAR_FUTURE):
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(ISSUED)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
    else:
        builder = builder.add_extension(
            x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    if issuer_key is not key:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
    if names:
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if constraints:
        builder = builder.add_extension(
            x509.NameConstraints(permitted_subtrees=constraints, excluded_subtrees=None), critical=True)
    return builder.sign(issuer_key, hashes.SHA256())


def _pem(certificate):
    return certificate.public_bytes(serialization.Encoding.PEM).decode()


def _with_bytes(certificate, issuer_key, replacements):
    """The certificate with placeholder bytes of its signed part replaced by
    others of the same length (which need not be valid text), signed again by
    its RSA issuer; as PEM text. The library that makes certificates writes
    only valid text."""
    tbs = certificate.tbs_certificate_bytes
    for placeholder, value in replacements.items():
        assert len(placeholder) == len(value) and tbs.count(placeholder) == 1
        tbs = tbs.replace(placeholder, value)
    signature = issuer_key.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    # Same lengths throughout, so that no DER length changes.
    assert len(signature) == len(certificate.signature)
    der = certificate.public_bytes(serialization.Encoding.DER)
    der = der.replace(certificate.tbs_certificate_bytes, tbs).replace(certificate.signature, signature)
    lines = textwrap.wrap(base64.b64encode(der).decode(), 64)
    return "-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n", der


def _description(certificate):
    """What a client reports about a certificate, computed independently."""
    key = certificate.public_key()
    serial = format(certificate.serial_number, "X")
    if len(serial) % 2:
        serial = "0" + serial
    try:
        sans = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName)
        dns_names = sans.value.get_values_for_type(x509.DNSName)
    except x509.ExtensionNotFound:
        dns_names = []
    common_names = certificate.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    return {
        "subject_dn": certificate.subject.rfc4514_string(),
        "issuer_dn": certificate.issuer.rfc4514_string(),
        "common_name": common_names[0].value if common_names else "",
        "valid_from": int(certificate.not_valid_before_utc.timestamp()) * 10_000_000,
        "valid_until": int(certificate.not_valid_after_utc.timestamp()) * 10_000_000,
        "serial_number": serial,
        "sha256_fingerprint": ":".join(f"{b:02X}" for b in certificate.fingerprint(hashes.SHA256())),
        "public_key_type": "RSA" if isinstance(key, rsa.RSAPublicKey) else "EC",
        "public_key_bits": key.key_size,
        "sans": dns_names,
        "pem": _pem(certificate),
    }


def make_test_pki(directory):
    """Writes the certificates and keys into `directory`; returns the manifest."""
    directory = pathlib.Path(directory)
    certificates = {}
    leaves = {}

    def write(name, text):
        path = directory / name
        path.write_text(text)
        return str(path)

    def root(name, common_name, key, constraints=None):
        certificate = _certificate(_name(common_name), key, _name(common_name), key, ca=True,
                                   constraints=constraints)
        certificates[name] = _description(certificate)
        write(f"{name}.pem", _pem(certificate))
        return certificate

    def leaf(name, common_name, issuer, issuer_key, issuer_chain, *, ca=False, names=None,
             not_after=FAR_FUTURE, name_type=_ASN1Type.UTF8String):
        key = ec.generate_private_key(ec.SECP256R1())
        certificate = _certificate(_name(common_name, name_type), key, issuer.subject, issuer_key, ca=ca,
                                   names=names, not_after=not_after)
        certificates[name] = _description(certificate)
        chain = [certificate] + issuer_chain
        key_text = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()).decode()
        leaves[name] = {
            "chain": write(f"{name}-chain.pem", "".join(_pem(c) for c in chain)),
            "key": write(f"{name}-key.pem", key_text),
        }
        return certificate, key

    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca = root("ca", "Ostrel Test CA", ca_key)
    # The server sends its issuer along, so that an untrusted chain fails above the leaf.
    leaf("localhost", "localhost", ca, ca_key, [ca], names=LOCAL_NAMES)
    leaf("wronghost", "wrong.example", ca, ca_key, [ca], names=[x509.DNSName("wrong.example")])
    leaf("expired", "localhost", ca, ca_key, [ca], names=LOCAL_NAMES, not_after=EXPIRED_AT)
    # Common names in UTF-16 and in UCS-4, each with a character beyond ASCII (and beyond
    # UTF-16's basic plane where the type holds one).
    leaf("bmpname", "Ostrel \u20ac BMP", ca, ca_key, [ca], names=LOCAL_NAMES, name_type=_ASN1Type.BMPString)
    leaf("universalname", "Ostrel \u20ac \U0001d11e UCS", ca, ca_key, [ca], names=LOCAL_NAMES,
         name_type=_ASN1Type.UniversalString)

    # Names with bytes that are not UTF-8. The common name is of a type whose
    # characters OpenSSL does not know, an ObjectDescriptor (it refuses a UTF8String
    # that is not UTF-8, and reads the other string types it takes in names as
    # characters): a client reports its bytes, each byte that starts no UTF-8 sequence
    # as U+FFFD. The DNS name, an IA5String as every DNS name is, reads as OpenSSL reads
    # that type, each byte as one character.
    key = ec.generate_private_key(ec.SECP256R1())
    bad_subject = _name("Bad PPPP name", _ASN1Type.T61String)
    placeholder = _certificate(bad_subject, key, ca.subject, ca_key, ca=False,
                               names=LOCAL_NAMES + [x509.DNSName("QQQQ.test")])
    bad_common_name, bad_dns_name = b"Bad \xff\xfe\xc3( name", b"\xc3(\xff\xfe.test"
    # The teletex tag (0x14) and length of the placeholder name, then the tag of an ObjectDescriptor (0x07).
    pem, der = _with_bytes(placeholder, ca_key, {b"\x14\x0dBad PPPP": b"\x07\x0d" + bad_common_name[:8],
                                                 b"QQQQ": bad_dns_name[:4]})
    certificates["badnames"] = {
        # OpenSSL writes a name of a type it does not know as its encoding in hexadecimal.
        "subject_dn": "CN=#070D" + bad_common_name.hex().upper() + ",O=Ostrel Test",
        "common_name": bad_common_name.decode("utf-8", "replace"),
        "sans": ["localhost", "workstation.test", bad_dns_name.decode("latin-1")],
        "sha256_fingerprint": ":".join(f"{b:02X}" for b in hashlib.sha256(der).digest()),
        "pem": pem,
    }
    key_text = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode()
    leaves["badnames"] = {"chain": write("badnames-chain.pem", pem + _pem(ca)),
                          "key": write("badnames-key.pem", key_text)}

    constrained_key = ec.generate_private_key(ec.SECP256R1())
    constrained = root("constrained_ca", "Ostrel Constrained CA", constrained_key, constraints=[
        x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_network("127.0.0.1/32"))])
    stray, stray_key = leaf("stray_intermediate", "Stray Intermediate", constrained, constrained_key, [],
                            ca=True, names=[x509.DNSName("outside.example")])
    # The leaf itself stays inside the constraints; only its issuer is outside.
    leaf("constrained", "localhost", stray, stray_key, [stray], names=LOCAL_NAMES[:2])

    unrelated = [root(f"unrelated_ca_{i}", f"Unrelated CA {i}", ec.generate_private_key(ec.SECP256R1()))
                 for i in (1, 2)]
    return {
        "directory": str(directory),
        "ca": str(directory / "ca.pem"),
        "constrained_ca": str(directory / "constrained_ca.pem"),
        # Three certificates in one text, the test CA last.
        "bundle_pem": "".join(_pem(c) for c in unrelated + [ca]),
        "leaves": leaves,
        "certificates": certificates,
    }
