"""XML files in another encoding than UTF-8, and files edited by hand, through every reader of the importer: a declared
encoding is read as declared, as ElementTree reads it; bytes that are not what the document declares, and characters
and character references XML does not allow, are refused with an error that names their place, where ElementTree
refuses them too, at the same place; what is read saves as UTF-8 and reads back equal."""
import codecs
import os
import random
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

import pytest

import _ostrel_link as o

pytestmark = pytest.mark.timeout(60)

X = o.xml
Code = o.ErrorCodeEnum
UTF8 = '<?xml version="1.0" encoding="utf-8"?>\n'


def element(text):
    """A DC dataset element whose unit, meta value and data header hold the text."""
    quoted = escape(text, {'"': "&quot;"})
    return ('<dataset type="DC" job-type-short="RA" job-type="Ramp">\n'
            f'    <data-structure><column name="T" type="double" unit="{quoted}" urn=""/></data-structure>\n'
            '    <sections><section type="DC" job-type-short="RA" job-type="Ramp" length="1" time-start="0">'
            f'<job-info><job-id>r</job-id><meta><entry name="note" value="{quoted}"/></meta></job-info>'
            '</section></sections>\n'
            '    <csv type="data"><![CDATA[\nT\nK\n\n25\n]]></csv>\n'
            '</dataset>')


def document(text):
    """A standalone file as an editor shows it, whose comment holds the text too, first."""
    return ('<dataset>\n  <ostrel-fileinfo>\n    <type>dataset</type>\n    <file-version>4</file-version>\n'
            f'    <comment>{escape(text)}</comment>\n  </ostrel-fileinfo>\n  '
            + element(text).replace("\n", "\n  ") + '\n</dataset>\n')


def declared(name, codec=None, mark=b""):
    """Bytes of a text under a declaration of `name`, in `codec` (the name's own by default), after a mark."""
    return lambda text: mark + f'<?xml version="1.0" encoding="{name}"?>\n{text}'.encode(codec or name)


def undeclared(codec, mark=b""):
    return lambda text: mark + text.encode(codec)


def elementtree_written(codec):
    """As a script rewrites a file: parsed by ElementTree and written in another encoding."""
    def write(text):
        tree = ElementTree.ElementTree(ElementTree.fromstring((UTF8 + text).encode()))
        return ElementTree.tostring(tree.getroot(), encoding=codec, xml_declaration=True)
    return write


def with_bytes(make, placeholder, replacement):
    """`make`, with each placeholder character replaced by raw bytes, as no encoder writes them."""
    return lambda text: make(text).replace(placeholder, replacement)


TEXT = "25 °C, 5 µA"

# What a file says, how it is written, and the text each reader gives.
READ = [
    ("UTF-8 as the exporter writes it", TEXT, declared("utf-8"), TEXT),
    ("ISO-8859-1", TEXT, declared("ISO-8859-1"), TEXT),
    ("latin-1 as ElementTree writes it", TEXT, elementtree_written("latin-1"), TEXT),
    ("windows-1252 with a euro sign", "5 € ‰ °C", declared("windows-1252"), "5 € ‰ °C"),
    ("ISO-8859-15", "5 € Ÿ", declared("ISO-8859-15"), "5 € Ÿ"),
    ("KOI8-R", "25 °C, 5 Ом", declared("KOI8-R"), "25 °C, 5 Ом"),
    ("the DOS code page by its IBM name", "25 °C ± 1", declared("IBM437", "cp437"), "25 °C ± 1"),
    ("iso8859_2 as Python names it", "25 °C, 5 Ł", declared("iso8859_2", "iso8859_2"), "25 °C, 5 Ł"),
    ("UTF-16 with its byte-order mark", TEXT, declared("UTF-16", "utf-16"), TEXT),
    ("UTF-16BE with its mark, undeclared", TEXT, undeclared("utf-16-be", codecs.BOM_UTF16_BE), TEXT),
    ("UTF-16LE without mark or declaration", TEXT, undeclared("utf-16-le"), TEXT),
    ("UTF-8 with its byte-order mark", TEXT, declared("UTF-8", "utf-8", codecs.BOM_UTF8), TEXT),
    ("US-ASCII and character references", "25 &#176;C, 5 &#xB5;A", with_bytes(declared("US-ASCII"), b"&amp;", b"&"),
     TEXT),
    ("characters beyond the first plane", "\U0001F321 25 °C", declared("utf-8"), "\U0001F321 25 °C"),
    ("C1 controls of ISO-8859-1", "25\x85C", declared("ISO-8859-1"), "25\x85C"),
]

# Read here but not by ElementTree: "UTF8" is a name of UTF-8 (expat takes it for a code page of ASCII alone).
READ_HERE_ONLY = [
    ("UTF8 as the name", TEXT, declared("UTF8", "utf-8"), TEXT),
]

# What a file says, how it is written; refused by every reader and by ElementTree. PLACED: the error names the
# place ElementTree names; AT_THE_END: the fault is at the file's end, beyond the file-info block, which
# read_file_info reads alone.
PLACED, UNPLACED, AT_THE_END = "placed", "unplaced", "at the end"
REFUSED = [
    ("declared UTF-8, holding windows-1252", TEXT, declared("utf-8", "cp1252"), PLACED),
    ("undeclared, holding windows-1252", TEXT, undeclared("cp1252"), PLACED),
    ("declared US-ASCII, holding 0xB0", TEXT, declared("US-ASCII", "latin-1"), PLACED),
    ("windows-1252 where it has no character", "25 \x81C", declared("windows-1252", "latin-1"), PLACED),
    ("a NUL", "25\x00C", declared("utf-8"), PLACED),
    ("a control character", "25\x01C", declared("utf-8"), PLACED),
    ("U+FFFF", "25\uffffC", declared("utf-8"), PLACED),
    ("a control character in windows-1252", "25\x1bC", declared("windows-1252"), PLACED),
    ("a UTF-8 surrogate", "25@C", with_bytes(declared("utf-8"), b"@", b"\xed\xa0\x80"), PLACED),
    ("an overlong UTF-8 form", "25@C", with_bytes(declared("utf-8"), b"@", b"\xc0\xb0"), PLACED),
    ("UTF-8 cut within a character", "25@C", with_bytes(declared("utf-8"), b"@", b"\xe2\x82"), PLACED),
    ("a reference to NUL", "25&#0;C", with_bytes(declared("utf-8"), b"&amp;", b"&"), PLACED),
    ("a reference to a control character", "25&#x1B;C", with_bytes(declared("utf-8"), b"&amp;", b"&"), PLACED),
    ("a reference to a surrogate", "25&#xD800;C", with_bytes(declared("utf-8"), b"&amp;", b"&"), PLACED),
    ("a reference to U+FFFE", "25&#65534;C", with_bytes(declared("utf-8"), b"&amp;", b"&"), PLACED),
    ("a reference beyond Unicode", "25&#x110000;C", with_bytes(declared("utf-8"), b"&amp;", b"&"), PLACED),
    ("a reference far beyond it", "25&#x7FFFFFFF;C", with_bytes(declared("utf-8"), b"&amp;", b"&"), PLACED),
    ("a reference of many digits", "25&#99999999999999999999;C", with_bytes(declared("utf-8"), b"&amp;", b"&"),
     PLACED),
    ("a control character after lines ended by CR", "25\x01C", lambda text: declared("utf-8")(text.replace("\n", "\r")),
     PLACED),
    ("a reference to NUL after lines ended by CR CR LF", "25&#0;C",
     with_bytes(lambda text: declared("ISO-8859-1")(text.replace("\n", "\r\r\n")), b"&amp;", b"&"), PLACED),
    ("a low surrogate alone in UTF-16", "25\udc00C",
     lambda text: codecs.BOM_UTF16_BE + text.encode("utf-16-be", "surrogatepass"), PLACED),
    ("UTF-16 of an odd number of bytes", TEXT, lambda text: text.encode("utf-16") + b"\0", AT_THE_END),
    ("a UTF-16 mark, declared UTF-8", TEXT, declared("utf-8", "utf-16"), UNPLACED),
    ("UTF-16 without its mark, declared UTF-8", TEXT, declared("utf-8", "utf-16-le"), UNPLACED),
    ("declared UTF-16, in 8 bits", TEXT, declared("UTF-16", "latin-1"), UNPLACED),
    ("a code page of several bytes", "25 °C, 温度", declared("Shift_JIS"), UNPLACED),
    ("UTF-32", TEXT, declared("UTF-32", "utf-32"), UNPLACED),
    ("a code page that does not keep ASCII", "25 C", declared("cp037"), UNPLACED),
    ("an unknown encoding", TEXT, declared("no-such-code-page", "utf-8"), UNPLACED),
]

# Refused here but read by ElementTree: a UTF-8 mark before another declared encoding (expat believes the
# declaration); a high surrogate followed by no low one in UTF-16 (expat joins it with whatever comes next).
REFUSED_HERE_ONLY = [
    ("a UTF-8 mark, declared ISO-8859-1", TEXT, declared("ISO-8859-1", "utf-8", codecs.BOM_UTF8)),
    ("a high surrogate alone in UTF-16", "25\ud800C", lambda text: text.encode("utf-16-le", "surrogatepass")),
]


def readings(tmp_path, make, text):
    """Each reader of the importer, with what it gives: (name, the object or error, the text it read)."""
    data = make(document(text))
    path = tmp_path / "file.xml"
    path.write_bytes(data)
    importer = X.OXmlImporter()
    results = [("import_from_memory", importer.import_from_memory(data)),
               ("import_from_file", importer.import_from_file(path)),
               ("import_from_memory_as_dc_dataset", importer.import_from_memory_as_dc_dataset(data)),
               ("import_from_file_as_dc_dataset", importer.import_from_file_as_dc_dataset(path)),
               ("read_file_info", importer.read_file_info(path)),
               ("deserialize", importer.deserialize(make(element(text))))]
    return [(name, result, None if type(result) is o.ErrorObject else texts_of(result)) for name, result in results]


def texts_of(result):
    """The texts a reader read: the comment, the unit, the meta value, as far as it reads them."""
    if isinstance(result, X.OstrelFileInfo):
        return [result.comment]
    dataset = result.object if isinstance(result, X.ImportedFile) else result
    comment = [result.file_info.comment] if isinstance(result, X.ImportedFile) else []
    return comment + [dataset.get_header().get_columns()[0].get_unit(),
                      dataset.get_job_info().get_user_metadata()["note"]]


def elementtree_texts(data):
    root = ElementTree.fromstring(data)
    payload = root.find("dataset") if root.find("ostrel-fileinfo") is not None else root
    comment = [root.find("ostrel-fileinfo/comment").text] if payload is not root else []
    return comment + [payload.find("data-structure/column").get("unit"), payload.find(".//meta/entry").get("value")]


def elementtree_refuses(data):
    try:
        ElementTree.fromstring(data)
    except (ElementTree.ParseError, ValueError, LookupError) as refusal:
        return refusal
    return None


def place(refusal, data):
    """The place ElementTree names as this importer names it: columns from 1, a byte-order mark not counted (expat
    counts its columns from 0, the mark among them)."""
    line, column = refusal.position
    marked = data.startswith((codecs.BOM_UTF8, codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE))
    return f"line {line}, column {column + (0 if marked and line == 1 else 1)}"


@pytest.mark.parametrize("written, make, expected", [row[1:] for row in READ + READ_HERE_ONLY],
                         ids=[row[0] for row in READ + READ_HERE_ONLY])
def test_every_reader_reads_the_declared_encoding(written, make, expected, tmp_path):
    here_only = make in [row[2] for row in READ_HERE_ONLY]
    for name, result, texts in readings(tmp_path, make, written):
        assert texts is not None, f"{name}: {result}"
        assert set(texts) == {expected}, name
    for body in (document(written), element(written)):
        if here_only:
            assert elementtree_refuses(make(body)) is not None
        else:
            assert set(elementtree_texts(make(body))) == {expected}


@pytest.mark.parametrize("written, make", [row[1:3] for row in READ + READ_HERE_ONLY],
                         ids=[row[0] for row in READ + READ_HERE_ONLY])
def test_what_is_read_saves_as_utf8_and_reads_back_equal(written, make, tmp_path):
    read = X.OXmlImporter().import_from_memory(make(document(written)))
    saved = tmp_path / "saved.xml"
    assert not X.OXmlExporter().save_as_file_standalone(read.object, saved, read.file_info.comment)
    data = saved.read_bytes()
    assert b"base64" not in data
    again = X.OXmlImporter().import_from_file(saved)
    assert texts_of(again) == texts_of(read)
    assert elementtree_texts(data) == texts_of(read)


@pytest.mark.parametrize("written, make, fault", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_every_reader_refuses_what_is_not_as_declared_where_elementtree_does(written, make, fault, tmp_path):
    """Each reader refuses the file; the file's readers name the place ElementTree names, the element's reader the
    place in the element (whose first fault is the unit, as the file's is the comment)."""
    for name, result, texts in readings(tmp_path, make, written):
        if fault == AT_THE_END and name == "read_file_info":
            assert texts == [written]
            continue
        assert type(result) is o.ErrorObject, name
        assert result.get_error_code_enum() == Code.RESOURCE_CONTENT_INVALID, f"{name}: {result}"
        data = make(element(written) if name == "deserialize" else document(written))
        refusal = elementtree_refuses(data)
        assert refusal is not None
        if fault == PLACED:
            assert place(refusal, data) in result.get_message_parameters()[0], f"{name}: {result}"


@pytest.mark.parametrize("written, make", [row[1:] for row in REFUSED_HERE_ONLY],
                         ids=[row[0] for row in REFUSED_HERE_ONLY])
def test_refused_here_though_elementtree_reads_it(written, make, tmp_path):
    for name, result, _ in readings(tmp_path, make, written):
        assert type(result) is o.ErrorObject and result.get_error_code_enum() == Code.RESOURCE_CONTENT_INVALID, name
    assert elementtree_refuses(make(document(written))) is None


def test_the_errors_name_the_byte_the_encoding_and_the_place():
    importer = X.OXmlImporter()

    def message(data):
        result = importer.import_from_memory(data)
        assert type(result) is o.ErrorObject, result
        return result.get_message_parameters()[0]

    assert message(declared("utf-8", "cp1252")(document(TEXT))) == (
        "malformed XML: line 6, column 17 (offset 145): 0xB0 is not UTF-8, the encoding the document declares")
    assert message(undeclared("cp1252")(document(TEXT))) == (
        "malformed XML: line 5, column 17 (offset 106): 0xB0 is not UTF-8, the encoding of a document that declares "
        "none")
    assert message(declared("windows-1252", "latin-1")(document("25 \x81C"))) == (
        "malformed XML: line 6, column 17 (offset 152): 0x81 is not windows-1252, the encoding the document "
        "declares")
    assert message(with_bytes(declared("utf-8"), b"@", b"\xe2\x82")(document("25@C"))) == (
        "malformed XML: line 6, column 16 (offset 144): 0xE2 0x82 are not UTF-8, the encoding the document declares")
    assert message(codecs.BOM_UTF16_BE + document("25\udc00C").encode("utf-16-be", "surrogatepass")) == (
        "malformed XML: line 5, column 16 (offset 212): 0xDC 0x00 are not UTF-16BE (a surrogate without its pair), "
        "the encoding its byte-order mark gives")
    assert message(declared("utf-8")(document("25\x01C"))) == (
        "malformed XML: line 6, column 16 (offset 144): U+0001 is a character XML does not allow")
    assert message(with_bytes(declared("utf-8"), b"&amp;", b"&")(document("25&#0;C"))) == (
        'the character reference "&#0;" at line 6, column 16 refers to a character XML does not allow')
    assert message(declared("Shift_JIS")(document("温度"))) == (
        "the document declares the encoding 'Shift_JIS', which the XML reader does not read (it reads UTF-8, UTF-16 "
        "and the 8-bit code pages that keep ASCII, such as ISO-8859-1 and windows-1252)")
    assert message(declared("utf-8", "utf-16")(document(TEXT))) == (
        "malformed XML: the document is UTF-16LE by its byte-order mark but declares the encoding 'utf-8'")


# Encodings of the seeded model, with bytes each refuses (a control character where every byte is one).
MODEL_CODECS = {
    "utf-8": [b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x01"],
    "utf-8-sig": [b"\xfe", b"\xe2\x28\xa1", b"\x0b"],
    "iso-8859-1": [b"\x01", b"\x1f"],
    "cp1252": [b"\x81", b"\x8d", b"\x8f", b"\x90", b"\x9d", b"\x0c"],
    "iso-8859-15": [b"\x02"],
    "iso-8859-2": [b"\x7f\x00"],
    "koi8-r": [b"\x1e"],
    "cp437": [b"\x05"],
    "cp850": [b"\x08"],
    "cp1251": [b"\x98"],
    "utf-16-le": ["\udc00", "\x00"],
    "utf-16-be": ["\udfff", "\x1f"],
}
# Characters beyond a code page, for the encodings that have all of them.
WIDE = "°µ€Ωω温度\u00a0\u2028\U0001F321\U0010FFFD\ufffd\x85<&\"'>]]>"


def alphabet(codec):
    if codec.startswith("utf"):
        return "abc XYZ 019-_.:/" + WIDE
    characters = {bytes([b]).decode(codec, "ignore") for b in range(0x20, 0x100)}
    return "".join(sorted(c for c in characters if c and c.isprintable()))


@pytest.mark.timeout(120)
def test_random_texts_in_random_encodings_read_as_elementtree_reads_them(tmp_path):
    """A seeded model: texts of the characters an encoding has, in a file in that encoding, read as ElementTree reads
    them by every reader; with bytes the encoding refuses put into the comment, refused where ElementTree refuses
    them. OSTREL_XML_ENCODING_SEED tries another seed."""
    seed = int(os.environ.get("OSTREL_XML_ENCODING_SEED", "20261216"))
    chosen = random.Random(seed)
    importer = X.OXmlImporter()
    path = tmp_path / "model.xml"
    for round in range(200):
        codec = chosen.choice(sorted(MODEL_CODECS))
        letters = alphabet(codec)
        text = "".join(chosen.choice(letters) for _ in range(chosen.randrange(1, 24)))
        python_name = {"utf-8-sig": "utf-8", "utf-16-le": "utf-16", "utf-16-be": "utf-16"}.get(codec, codec)
        mark = codecs.BOM_UTF16_LE if codec == "utf-16-le" else codecs.BOM_UTF16_BE if codec == "utf-16-be" else b""
        make = declared(python_name, codec, mark)
        data = make(document(text))
        path.write_bytes(data)
        trace = f"seed {seed} round {round}: {codec} {text!r}"
        expected = elementtree_texts(data)
        assert expected[0] == text, trace
        for result in (importer.import_from_memory(data), importer.import_from_file(path),
                       importer.read_file_info(path)):
            assert type(result) is not o.ErrorObject, f"{trace}: {result}"
            assert texts_of(result) == expected[:len(texts_of(result))], trace

        bad = chosen.choice(MODEL_CODECS[codec])
        cut = chosen.randrange(len(text) + 1)
        if isinstance(bad, str):
            spoilt = mark + (f'<?xml version="1.0" encoding="{python_name}"?>\n'
                             + document(text[:cut] + bad + text[cut:])).encode(codec, "surrogatepass")
        else:
            # BEL, in no alphabet, stands for the bytes in the comment, the text's first place.
            spoilt = make(document(text[:cut] + "\a" + text[cut:])).replace(b"\a", bad, 1)
        path.write_bytes(spoilt)
        refusal = elementtree_refuses(spoilt)
        assert refusal is not None, trace
        for result in (importer.import_from_memory(spoilt), importer.read_file_info(path)):
            assert type(result) is o.ErrorObject, trace
            assert place(refusal, spoilt) in result.get_message_parameters()[0], f"{trace}: {result}"
