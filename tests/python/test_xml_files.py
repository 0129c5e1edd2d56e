"""The XML file classes: the file-info block, the imported file, the measurement container, the exporter and
the importer, on datasets made without a workstation."""
import base64
import contextlib
import ctypes
import gc
import json
import os
import pathlib
import resource
import struct
import subprocess
import sys
import textwrap
import threading
import types
import weakref
import xml.etree.ElementTree as ElementTree

import pytest

import _ostrel_link as o
import _ostrel_link_testing as testing
from control_jobs import HARDWARE_INFO
from test_datasets import cv_dataset, dc_header
from test_eis_dataset import dataset as eis_dataset, header

pytestmark = pytest.mark.timeout(10)

X = o.xml
Code = o.ErrorCodeEnum
MISMATCH = "imported object type does not match the requested type"


def hardware_info():
    return testing.hardware_info(json.dumps(HARDWARE_INFO))


def measurement():
    """A hardware description, a DC and an impedance dataset."""
    made = X.Measurement(hardware_info(), cv_dataset())
    made.append_dataset(eis_dataset())
    return made


SOURCES = {"dc": cv_dataset, "eis": eis_dataset, "measurement": measurement}
CLASSES = {"dc": o.DcDataset, "eis": o.EisDataset, "measurement": X.Measurement}


def content(serializable):
    """What an object holds, comparable with ==."""
    if isinstance(serializable, X.Measurement):
        hardware = serializable.get_hardware_info()
        return ([content(dataset) for dataset in serializable.get_datasets()],
                None if hardware is None else hardware_content(hardware))
    info = serializable.get_job_info()
    job = (info.get_job_id(), info.get_status_string(), info.get_user_metadata())
    if isinstance(serializable, o.DcDataset):
        return "DC", serializable.get_dc_dimensions(), serializable.get_tracks(), job
    impedances = {name: (z["|impedance|"], z["phase"])
                  for name, z in zip(serializable.get_impedances_names(), serializable.get_impedances_data().values())}
    paths = {name: (path.get_dc_track(), path.get_waves()) for name, path in serializable.get_paths_data().items()}
    return ("AC", serializable.get_frequencies(), serializable.get_times(), serializable.get_wave_ids(), impedances,
            paths, job)


def hardware_content(info):
    return (info.workstation.serial_number, [path.url for path in info.paths],
            [potentiostat.url for potentiostat in info.potentiostats], [card.name for card in info.cards])


def standalone(serializable, comment=""):
    return X.OXmlExporter().serialize_as_file_standalone(serializable, comment).encode()


def assert_error(result, code, *parameters):
    assert type(result) is o.ErrorObject and result.get_error_code_enum() == code, str(result)
    if parameters:
        assert result.get_message_parameters() == list(parameters)


# --- the file-info block -------------------------------------------------------------------------------------


def test_file_info_defaults_and_constants():
    info = X.OstrelFileInfo()
    assert info.file_version == X.OstrelFileInfo.INVALID_FILE_VERSION == info.INVALID_FILE_VERSION == 0
    assert [info.type, info.creation_timestamp, info.generator, info.generator_version, info.comment] == [""] * 5
    assert X.OstrelFileInfo.XML_ELEMENT_NAME == info.XML_ELEMENT_NAME == "ostrel-fileinfo"
    assert isinstance(info, X.XmlSerializable)
    for name in ("XML_ELEMENT_NAME", "INVALID_FILE_VERSION"):
        with pytest.raises(AttributeError):
            setattr(X.OstrelFileInfo, name, 1)
        with pytest.raises(AttributeError):
            setattr(info, name, 1)


FILE_INFO_DEFAULTS = {"type": "", "file_version": 0, "creation_timestamp": "", "generator": "",
                      "generator_version": "", "comment": ""}


@pytest.mark.parametrize("name, value", [
    ("type", "ostrel-measurement"), ("file_version", 2**64 - 1), ("file_version", 3),
    ("creation_timestamp", "2026-03-01T09:05:07.000250"), ("generator", "lab script"),
    ("generator_version", "2.0-β"), ("comment", "cell 7, 25 °C"),
], ids=["type", "largest version", "version", "timestamp", "generator", "generator version", "comment"])
def test_file_info_properties_keep_their_value(name, value):
    info = X.OstrelFileInfo()
    setattr(info, name, value)
    expected = {**FILE_INFO_DEFAULTS, name: value}
    assert {member: getattr(info, member) for member in FILE_INFO_DEFAULTS} == expected


@pytest.mark.parametrize("name, value", [
    ("file_version", 2**64), ("file_version", -1), ("file_version", 2.0), ("file_version", "4"),
    ("comment", 5), ("type", None),
], ids=["version 2**64", "version -1", "version float", "version text", "comment number", "type None"])
def test_file_info_refuses_values_of_another_type(name, value):
    info = X.OstrelFileInfo()
    with pytest.raises(TypeError):
        setattr(info, name, value)


# --- the imported file ---------------------------------------------------------------------------------------


def test_imported_file_has_no_constructor_and_read_only_members():
    with pytest.raises(TypeError, match=": No constructor defined!$"):
        X.ImportedFile()
    imported = X.OXmlImporter().import_from_memory(standalone(cv_dataset()))
    for name in ("object", "file_info"):
        with pytest.raises(AttributeError):
            setattr(imported, name, None)


def test_file_info_is_a_view_that_writes_through_and_keeps_its_file_alive():
    imported = X.OXmlImporter().import_from_memory(standalone(cv_dataset(), "first"))
    imported.file_info.comment = "second"
    assert imported.file_info.comment == "second"
    assert imported.file_info.file_version == 4
    # The view goes back into the library as the block it shows.
    assert "<comment>second</comment>" in X.OXmlExporter().serialize(imported.file_info)

    view = imported.file_info
    alive = weakref.ref(imported)
    del imported
    gc.collect()
    assert alive() is not None and view.comment == "second"
    del view
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("kind", SOURCES)
def test_imported_object_is_its_concrete_class(kind):
    source = SOURCES[kind]()
    imported = X.OXmlImporter().import_from_memory(standalone(source))
    assert type(imported.object) is CLASSES[kind]
    assert content(imported.object) == content(source)
    # The object lives on without its file.
    kept = imported.object
    del imported
    gc.collect()
    assert content(kept) == content(source)


# --- the measurement container -------------------------------------------------------------------------------


def test_empty_measurement():
    made = X.Measurement()
    assert made.get_datasets() == [] and made.get_hardware_info() is None
    assert isinstance(made, X.XmlSerializable)


# Each builds a measurement from (hardware info, impedance dataset, DC dataset); expected: the classes of its
# datasets and whether it holds a hardware description.
CONSTRUCTIONS = [
    ("hardware", lambda h, e, d: X.Measurement(h), [], True),
    ("impedance", lambda h, e, d: X.Measurement(e), [o.EisDataset], False),
    ("dc", lambda h, e, d: X.Measurement(d), [o.DcDataset], False),
    ("hardware and impedance", lambda h, e, d: X.Measurement(h, e), [o.EisDataset], True),
    ("hardware and dc", lambda h, e, d: X.Measurement(h, d), [o.DcDataset], True),
    ("keyword hardware", lambda h, e, d: X.Measurement(hardware_info=h), [], True),
    ("keyword dc", lambda h, e, d: X.Measurement(dataset=d), [o.DcDataset], False),
    ("keywords impedance first", lambda h, e, d: X.Measurement(dataset=e, hardware_info=h), [o.EisDataset], True),
    ("keywords dc first", lambda h, e, d: X.Measurement(dataset=d, hardware_info=h), [o.DcDataset], True),
    ("keywords in order", lambda h, e, d: X.Measurement(hardware_info=h, dataset=d), [o.DcDataset], True),
]


@pytest.mark.parametrize("build, classes, has_hardware", [c[1:] for c in CONSTRUCTIONS],
                         ids=[c[0] for c in CONSTRUCTIONS])
def test_constructor_selection(build, classes, has_hardware):
    hardware, eis, dc = hardware_info(), eis_dataset(), cv_dataset()
    made = build(hardware, eis, dc)
    datasets = made.get_datasets()
    assert [type(dataset) for dataset in datasets] == classes
    # The measurement holds the given dataset itself.
    assert all(dataset is (eis if type(dataset) is o.EisDataset else dc) for dataset in datasets)
    assert (made.get_hardware_info() is not None) is has_hardware
    if has_hardware:
        assert hardware_content(made.get_hardware_info()) == hardware_content(hardware)


def test_a_given_dataset_is_shared_and_an_appended_one_copied():
    given, appended = eis_dataset(), cv_dataset()
    made = X.Measurement(given)
    made.append_dataset(appended)
    assert given.append(eis_dataset(job_id="job-0002")) is True
    assert appended.append(cv_dataset("job-0002", 3.0)) is True
    first, second = made.get_datasets()
    assert first is given and first.get_row_count() == 6
    assert second is not appended and second.get_row_count() == 3
    assert content(second) == content(cv_dataset())


def test_mixed_list_in_arrival_order():
    made = X.Measurement(hardware_info(), cv_dataset("job-0001"))
    made.append_dataset(eis_dataset(job_id="job-0002"))
    made.append_dataset(cv_dataset("job-0003"))
    datasets = made.get_datasets()
    assert [type(dataset) for dataset in datasets] == [o.DcDataset, o.EisDataset, o.DcDataset]
    assert [dataset.get_job_info().get_job_id() for dataset in datasets] == ["job-0001", "job-0002", "job-0003"]
    # Every read is a new list of the same datasets.
    again = made.get_datasets()
    assert again is not datasets and all(a is b for a, b in zip(again, datasets))


def test_hardware_info_is_copied_in_and_out():
    given = hardware_info()
    made = X.Measurement()
    made.set_hardware_info(given)
    given.paths = []
    first, second = made.get_hardware_info(), made.get_hardware_info()
    assert first is not second
    assert hardware_content(first) == hardware_content(second) == hardware_content(hardware_info())
    first.cards = []
    assert hardware_content(made.get_hardware_info()) == hardware_content(hardware_info())

    made.set_hardware_info(given)
    assert made.get_hardware_info().paths == [] and len(made.get_hardware_info().cards) == 1
    constructed = X.Measurement(given, cv_dataset())
    given.cards = []
    assert len(constructed.get_hardware_info().cards) == 1


REFUSALS = [
    ("dataset None", lambda m, h, d: X.Measurement(dataset=None)),
    ("dataset None positional", lambda m, h, d: X.Measurement(None)),
    ("hardware None", lambda m, h, d: X.Measurement(hardware_info=None)),
    ("hardware and dataset None", lambda m, h, d: X.Measurement(h, None)),
    ("hardware None and dataset", lambda m, h, d: X.Measurement(None, d)),
    ("dataset as hardware", lambda m, h, d: X.Measurement(hardware_info=d)),
    ("hardware as dataset", lambda m, h, d: X.Measurement(dataset=h)),
    ("append None", lambda m, h, d: m.append_dataset(None)),
    ("append hardware", lambda m, h, d: m.append_dataset(h)),
    ("append measurement", lambda m, h, d: m.append_dataset(m)),
    ("set hardware None", lambda m, h, d: m.set_hardware_info(None)),
    ("set hardware to dataset", lambda m, h, d: m.set_hardware_info(d)),
]


@pytest.mark.parametrize("call", [r[1] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_measurement_refuses_what_is_no_dataset_or_description(call):
    made = X.Measurement()
    with pytest.raises(TypeError):
        call(made, hardware_info(), cv_dataset())
    assert made.get_datasets() == [] and made.get_hardware_info() is None


# --- export options and exporter -----------------------------------------------------------------------------


def options_of(source):
    if isinstance(source, X.OXmlExporter):
        return source.get_generator(), source.get_generator_version(), source.produces_compact_xml()
    return source.generator, source.generator_version, source.compact_xml


def test_export_option_defaults():
    assert options_of(X.ExportOptions()) == ("lib_ostrel_link", "0.1", False)
    exporter = X.OXmlExporter()
    assert options_of(exporter) == options_of(exporter.get_options()) == ("lib_ostrel_link", "0.1", False)
    assert X.OXmlExporter.get_file_version() == X.XmlFormatVersion.CURRENT == 4


def custom_options():
    options = X.ExportOptions()
    options.generator, options.generator_version, options.compact_xml = "from options", "3", True
    return options


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, ("lib_ostrel_link", "0.1", False)),
    (("lab", "1.2"), {}, ("lab", "1.2", False)),
    (("lab", "1.2", True), {}, ("lab", "1.2", True)),
    ((), {"compact_xml": True, "generator_version": "1.2", "generator": "lab"}, ("lab", "1.2", True)),
    (("lab",), {"generator_version": "1.2"}, ("lab", "1.2", False)),
    ((custom_options(),), {}, ("from options", "3", True)),
    ((), {"options": custom_options()}, ("from options", "3", True)),
], ids=["default", "texts", "texts and flag", "keywords", "mixed", "options", "options keyword"])
def test_exporter_constructors(args, kwargs, expected):
    assert options_of(X.OXmlExporter(*args, **kwargs)) == expected


@pytest.mark.parametrize("args", [(None,), ("lab",), ("lab", 1), (1, "2")], ids=["None", "one text", "number version",
                                                                              "number generator"])
def test_exporter_constructor_refuses(args):
    with pytest.raises(TypeError):
        X.OXmlExporter(*args)


def test_options_are_copied_in_and_out():
    options = custom_options()
    exporter = X.OXmlExporter(options)
    options.generator = "changed after construction"
    assert exporter.get_generator() == "from options"

    copy = exporter.get_options()
    copy.generator, copy.compact_xml = "changed copy", False
    assert options_of(exporter) == ("from options", "3", True)
    exporter.set_options(copy)
    assert options_of(exporter) == ("changed copy", "3", False)
    copy.generator_version = "changed after setting"
    assert exporter.get_generator_version() == "3"

    exporter.set_generator("setter")
    exporter.set_generator_version("4.5")
    exporter.set_compact_xml()
    assert options_of(exporter) == ("setter", "4.5", True) == options_of(exporter.get_options())
    exporter.set_compact_xml(False)
    assert exporter.produces_compact_xml() is False
    assert options_of(copy) == ("changed copy", "changed after setting", False)


@pytest.mark.parametrize("kind", SOURCES)
def test_serialize_writes_the_element_alone_and_deserialize_reads_it(kind):
    source = SOURCES[kind]()
    text = X.OXmlExporter().serialize(source)
    assert type(text) is str and not text.startswith("<?xml") and "ostrel-fileinfo" not in text
    assert ElementTree.fromstring(text).tag == ("ostrel-measurement" if kind == "measurement" else "dataset")
    back = X.OXmlImporter().deserialize(text.encode())
    assert type(back) is CLASSES[kind]
    assert content(back) == content(source)


@pytest.mark.parametrize("kind", SOURCES)
def test_compact_and_indented_text_read_back_alike(kind):
    source = SOURCES[kind]()
    indented = X.OXmlExporter().serialize(source)
    compact = X.OXmlExporter("lab", "1", True).serialize(source)
    assert "\n    <" in indented and "\n    <" not in compact and ">\n<" not in compact
    assert len(compact) < len(indented)
    for text in (indented, compact):
        assert content(X.OXmlImporter().deserialize(text.encode())) == content(source)


def test_standalone_text_carries_the_file_info_block():
    source = eis_dataset()
    text = X.OXmlExporter("lab script", "2.1").serialize_as_file_standalone(source, "cell 7")
    assert text.startswith("<?xml")
    imported = X.OXmlImporter().import_from_memory(text.encode())
    info = imported.file_info
    assert (info.type, info.file_version, info.generator, info.generator_version, info.comment) == (
        "dataset", 4, "lab script", "2.1", "cell 7")
    assert info.creation_timestamp[:2] == "20" and "T" in info.creation_timestamp
    assert content(imported.object) == content(source)
    assert X.OXmlExporter().serialize_as_file_standalone(source) != text
    assert X.OXmlImporter().import_from_memory(standalone(source)).file_info.comment == ""


def test_element_tree_is_the_standalone_document():
    source = measurement()
    tree = X.OXmlExporter().get_xml_element_tree(source, "note")
    assert tree.tag == ElementTree.fromstring(standalone(source)).tag == "ostrel-measurement"
    assert tree.find("ostrel-fileinfo/comment").text == "note"
    assert len(tree.find("ostrel-measurement").findall("dataset")) == 2
    assert X.OXmlExporter().get_xml_element_tree(cv_dataset()).tag == "dataset"


def test_element_tree_comes_from_the_module_imported_at_each_call(monkeypatch):
    stand_in = types.ModuleType("xml.etree.ElementTree")
    stand_in.fromstring = lambda text: ("parsed", text)
    monkeypatch.setitem(sys.modules, "xml.etree.ElementTree", stand_in)
    parsed, text = X.OXmlExporter().get_xml_element_tree(cv_dataset(), "note")
    # The whole standalone document, declaration included, as text.
    assert parsed == "parsed" and type(text) is str
    assert text.startswith("<?xml") and "<comment>note</comment>" in text


def test_saving_creates_missing_directories(tmp_path):
    source = measurement()
    target = tmp_path / "new" / "deeper" / "run.xml"
    assert not X.OXmlExporter().save_as_file_standalone(source, target, "saved")
    assert not X.OXmlExporter().save_as_file_standalone(source, str(tmp_path / "run.xml"))
    importer = X.OXmlImporter()
    for filename in (target, str(target), bytes(target)):
        imported = importer.import_from_file(filename)
        assert content(imported.object) == content(source) and imported.file_info.comment == "saved"
    assert importer.import_from_file(tmp_path / "run.xml").file_info.comment == ""


def test_saving_below_a_regular_file_fails(tmp_path):
    blocker = tmp_path / "plain"
    blocker.write_text("not a directory")
    result = X.OXmlExporter().save_as_file_standalone(cv_dataset(), blocker / "run.xml")
    assert result and result.get_error_code_enum() == Code.FILE_COULD_NOT_BE_OPENED
    assert blocker.read_text() == "not a directory"


@pytest.mark.parametrize("method, args", [
    ("serialize", (None,)), ("serialize", ("<dataset/>",)), ("serialize_as_file_standalone", (None,)),
    ("save_as_file_standalone", (None, "x.xml")), ("save_as_file_standalone", (cv_dataset(), 5)),
    ("get_xml_element_tree", (None,)), ("get_xml_element_tree", (o.JobOptions(),)),
], ids=["serialize None", "serialize text", "standalone None", "save None", "save to number", "tree None",
        "tree of a record"])
def test_exporter_refuses_what_it_cannot_write(method, args, tmp_path):
    with pytest.raises(TypeError):
        getattr(X.OXmlExporter(), method)(*args)


# --- texts ---------------------------------------------------------------------------------------------------


def with_job_info(**members):
    """A DC dataset whose job information holds these members besides its id and status."""
    info = {"job_id": "job-0001", "status": "FINISHED", "status_detail": "RUN_TO_COMPLETION", **members}
    return testing.dc_dataset(dc_header(["voltage", "time"], ["V", "s"]), [[0.1, 0.2], [0.0, 1.0]],
                              job_info=json.dumps(info))


def failed_with(parameter):
    return {"number": 0xBADF00D, "code": "UNKNOWN_ERR", "message": "failed: {0}", "message_parameters": [parameter]}


# How a text goes out (the exporter, the object, the comment) and where it is in the file read back.
TEXTS = {
    "file comment": (lambda text: (X.OXmlExporter(), cv_dataset(), text), lambda read: read.file_info.comment),
    "generator": (lambda text: (X.OXmlExporter(text, "0.1"), cv_dataset(), ""),
                  lambda read: read.file_info.generator),
    "job id": (lambda text: (X.OXmlExporter(), with_job_info(job_id=text), ""),
               lambda read: read.object.get_job_info().get_job_id()),
    "created": (lambda text: (X.OXmlExporter(), with_job_info(created=text), ""),
                lambda read: read.object.get_job_info().get_creation_date()),
    "meta value": (lambda text: (X.OXmlExporter(), with_job_info(job_meta={"note": text}), ""),
                   lambda read: read.object.get_job_info().get_user_metadata()["note"]),
    "meta name": (lambda text: (X.OXmlExporter(), with_job_info(job_meta={text: "cell 7"}), ""),
                  lambda read: "|".join(read.object.get_job_info().get_user_metadata())),
    "error parameter": (lambda text: (X.OXmlExporter(), with_job_info(error=failed_with(text)), ""),
                        lambda read: read.object.get_job_info().get_error().get_message_parameters()[0]),
}


@pytest.mark.parametrize("where, text", [
    ("file comment", "sample 7\x00 electrode B"), ("generator", "my\x00tool"), ("job id", "job\x00-1"),
    ("meta value", "cell\x00 7"), ("meta name", "no\x00te"), ("error parameter", "a\x00b"),
    ("meta value", "cell\v7"), ("file comment", "page\f2"), ("meta name", "\x1b[1mnote"), ("job id", "job\x01-1"),
    ("error parameter", "a\ufffeb"), ("generator", "tool\uffff"), ("created", "\x7f\x1f"),
], ids=["NUL in the comment", "NUL in the generator", "NUL in the job id", "NUL in a meta value", "NUL in a meta name",
        "NUL in an error parameter", "vertical tab in a meta value", "form feed in the comment",
        "escape in a meta name", "U+0001 in the job id", "U+FFFE in an error parameter", "U+FFFF in the generator",
        "unit separator in the creation time"])
def test_a_text_xml_cannot_hold_is_written_as_base64_and_reads_back(where, text, tmp_path):
    """XML 1.0 has no form for a NUL, the other C0 controls but tab, line feed and carriage return, U+FFFE and U+FFFF
    (an operator's note pasted with a manual line break or a page break): such a text is written as the base64 of its
    UTF-8 bytes under a mark, in a file that ElementTree parses, and the importer gives back the rows and the text."""
    exporter, source, comment = TEXTS[where][0](text)
    target = tmp_path / "texts.xml"
    assert not exporter.save_as_file_standalone(source, target, comment)
    document = exporter.serialize_as_file_standalone(source, comment)
    encoded = base64.b64encode(text.encode()).decode()
    for tree in (ElementTree.fromstring(document), ElementTree.parse(target).getroot(),
                 exporter.get_xml_element_tree(source, comment)):
        marked = [element for element in tree.iter() if encoded in (element.text, *element.attrib.values())]
        assert marked and all("base64" in element.attrib.values() for element in marked)
    importer = X.OXmlImporter()
    for read in (importer.import_from_memory(document.encode()), importer.import_from_file(target)):
        assert TEXTS[where][1](read) == text
        assert read.object.get_tracks() == source.get_tracks()


@pytest.mark.parametrize("where, text", [
    ("file comment", "line 1\r\nline 2"), ("file comment", "line 1\rline 2"), ("file comment", "   "),
    ("created", "2026-03-01\r\n09:05:07"), ("error parameter", "a\r\nb"), ("meta value", "\tcell 7 "),
    ("job id", " job-1 "), ("generator", "\r"),
], ids=["comment CR LF", "comment CR", "comment of blanks", "created CR LF", "error parameter CR LF",
        "meta value tab and blank", "job id in blanks", "generator CR"])
def test_every_text_reads_back_as_written(where, text, tmp_path):
    exporter, source, comment = TEXTS[where][0](text)
    target = tmp_path / "texts.xml"
    assert not exporter.save_as_file_standalone(source, target, comment)
    importer = X.OXmlImporter()
    for read in (importer.import_from_memory(exporter.serialize_as_file_standalone(source, comment).encode()),
                 importer.import_from_file(target)):
        assert TEXTS[where][1](read) == text


def impedances_of_one_class_text():
    """Impedances a/b over c and a over b/c: both class texts read "a/b/c"."""
    head = header()
    head["impedances"][0]["paths"] = {"numerator": "a/b", "denominator": "c"}
    head["impedances"][1]["paths"] = {"numerator": "a", "denominator": "b/c"}
    return eis_dataset(head=head)


def async_path_of_the_potentiostats_uri():
    head = header()
    head["async_paths"][0]["uri"] = head["potentiostats"][0]["uri"]
    return eis_dataset(head=head)


@pytest.mark.parametrize("make, words", [
    (o.EisDataset, "has 0 meta columns"), (o.DcDataset, "DC dataset has no columns"),
    (impedances_of_one_class_text, 'the impedance "a" over "b/c" has the column class "a/b/c"'),
    (async_path_of_the_potentiostats_uri, "potentiostat"),
], ids=["default impedance dataset", "DC dataset without columns", "impedances of one class text",
        "asynchronous path and potentiostat of one uri"])
def test_a_dataset_whose_file_would_not_read_back_is_refused(make, words, tmp_path):
    source = make()
    exporter = X.OXmlExporter()
    target = tmp_path / "refused.xml"
    for result in (exporter.serialize(source), exporter.serialize_as_file_standalone(source),
                   exporter.save_as_file_standalone(source, target), exporter.serialize(X.Measurement(dataset=source))):
        assert_error(result, Code.RESOURCE_CONTENT_INVALID)
        assert words in result.get_message_parameters()[0]
    assert not target.exists()
    with pytest.raises(ValueError, match=words):
        exporter.get_xml_element_tree(source)


# --- objects handed back into the library --------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["dc", "eis"])
def test_imported_datasets_go_back_into_the_library_as_themselves(kind):
    source = SOURCES[kind]()
    exporter = X.OXmlExporter()
    importer = X.OXmlImporter()
    imported = importer.import_from_memory(standalone(source)).object
    deserialized = importer.deserialize(exporter.serialize(source).encode())
    for dataset in (imported, deserialized):
        assert testing.same_dataset(dataset, dataset)
        assert exporter.serialize(dataset) == exporter.serialize(source)
        held = X.Measurement(dataset=dataset)
        assert held.get_datasets()[0] is dataset
        assert exporter.serialize(held) == exporter.serialize(X.Measurement(source))
        grown = SOURCES[kind]()
        assert grown.append(dataset, 10.0) is True and grown.get_row_count() == 6

    from_measurement = importer.import_from_memory(standalone(measurement())).object.get_datasets()
    again = X.Measurement()
    for dataset in from_measurement:
        assert testing.same_dataset(dataset, dataset)
        again.append_dataset(dataset)
    assert content(again)[0] == content(measurement())[0]


# --- the importer --------------------------------------------------------------------------------------------


def typed_import(importer, where, target, source, tmp_path):
    if where == "memory":
        return getattr(importer, f"import_from_memory_as_{target}")(source)
    path = tmp_path / "typed.xml"
    path.write_bytes(source)
    return getattr(importer, f"import_from_file_as_{target}")(path)


TYPED = [(where, kind, target) for where in ("memory", "file") for kind in SOURCES
         for target in ("measurement", "dc_dataset", "eis_dataset")]


@pytest.mark.parametrize("where, kind, target", TYPED, ids=[f"{k} as {t} from {w}" for w, k, t in TYPED])
def test_typed_imports(where, kind, target, tmp_path):
    source = SOURCES[kind]()
    result = typed_import(X.OXmlImporter(), where, target, standalone(source, "typed"), tmp_path)
    if target.startswith(kind):
        assert type(result) is X.ImportedFile and type(result.object) is CLASSES[kind]
        assert content(result.object) == content(source) and result.file_info.comment == "typed"
    else:
        assert_error(result, Code.RESOURCE_CONTENT_INVALID, MISMATCH)
        assert result.get_message_format_string() == "resource content invalid: {0}"


DAMAGED = {"not XML": b"<dataset", "no file info": b"<dataset type='DC'/>", "empty": b"",
           "cut in half": None}


@pytest.mark.parametrize("damage", DAMAGED)
@pytest.mark.parametrize("target", ["measurement", "dc_dataset", "eis_dataset"])
@pytest.mark.parametrize("where", ["memory", "file"])
def test_damaged_files_give_the_importers_own_error(where, target, damage, tmp_path):
    data = DAMAGED[damage]
    if data is None:
        whole = standalone(cv_dataset())
        data = whole[:len(whole) // 2]
    result = typed_import(X.OXmlImporter(), where, target, data, tmp_path)
    assert type(result) is o.ErrorObject and result
    assert MISMATCH not in result.get_message_parameters()
    untyped = (X.OXmlImporter().import_from_memory(data) if where == "memory"
               else X.OXmlImporter().import_from_file(tmp_path / "typed.xml"))
    assert result == untyped


def test_a_newer_format_version_is_reported_but_not_imported(tmp_path):
    text = standalone(cv_dataset()).replace(b"<file-version>4</file-version>", b"<file-version>9</file-version>")
    path = tmp_path / "future.xml"
    path.write_bytes(text)
    importer = X.OXmlImporter()
    info = importer.read_file_info(path)
    assert type(info) is X.OstrelFileInfo and info.file_version == 9 and info.type == "dataset"
    assert not X.XmlFormatVersion.is_supported(info.file_version)
    for result, name in ((importer.import_from_file(path), str(path)),
                         (importer.import_from_file_as_dc_dataset(path), str(path)),
                         (importer.import_from_memory(text), "<memory>")):
        assert_error(result, Code.FILE_VERSION_NOT_SUPPORTED, name, 9, "1..4")
        assert result.get_message_formatted() == (
            f"file '{name}' has format version 9 which is not supported (supported: 1..4)")


@pytest.mark.parametrize("method", ["import_from_file", "import_from_file_as_measurement",
                                    "import_from_file_as_dc_dataset", "import_from_file_as_eis_dataset",
                                    "read_file_info"])
def test_a_missing_file(method, tmp_path):
    missing = tmp_path / "missing.xml"
    for filename in (missing, str(missing)):
        result = getattr(X.OXmlImporter(), method)(filename)
        assert_error(result, Code.FILE_NOT_FOUND, str(missing))
        assert result.get_message_format_string() == "file not found: '{0}'"


# The imports of a file, each named by its class and method.
FILE_IMPORTS = [(X.OXmlImporter, method) for method in ("import_from_file", "import_from_file_as_measurement",
                                                          "import_from_file_as_dc_dataset",
                                                          "import_from_file_as_eis_dataset")] + [
    (o.MevImporter, method) for method in ("import_from_file", "import_from_file_as_dc_dataset",
                                           "import_from_file_as_eis_dataset")]
# Far more than the process may take: it reads the file whole.
ADDRESS_SPACE = 4 << 30
LARGE_FILE = 64 << 30


@pytest.mark.timeout(60)
def test_a_file_larger_than_memory_gives_out_of_memory(tmp_path):
    """Every import of a 64 GiB file (a hole, which takes no disk) in a process of at most 4 GiB of address space
    gives OUT_OF_MEMORY and raises nothing."""
    if hasattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes"):
        pytest.skip("AddressSanitizer reserves more address space than the limit leaves, and ends the process "
                    "where an allocation fails; the C++ test of the imports runs these under an allocation limit")
    path = tmp_path / "large.bin"
    script = textwrap.dedent("""
        import sys
        import _ostrel_link as o
        for importer, method in [(getattr(o.xml, c) if c != "MevImporter" else o.MevImporter, m)
                                 for c, m in (line.split(".") for line in sys.argv[2:])]:
            result = getattr(importer(), method)(sys.argv[1])
            print(result.get_error_code_enum().name if type(result) is o.ErrorObject else type(result).__name__)
        """)
    try:
        with open(path, "wb") as file:
            file.truncate(LARGE_FILE)
        run = subprocess.run(
            [sys.executable, "-c", script, str(path), *(f"{c.__name__}.{m}" for c, m in FILE_IMPORTS)],
            capture_output=True, text=True, timeout=50,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE)))
    finally:
        path.unlink()
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["OUT_OF_MEMORY"] * len(FILE_IMPORTS)


def piped(content, tmp_path, kind):
    """A name that gives `content` through a pipe, written by a thread in pieces, as the shell's <(gunzip -c ...)
    (a pipe's /dev/fd name) or a FIFO gives it; and what ends the writing thread, once the name was read."""
    if kind == "fifo":
        name = tmp_path / "fifo"
        os.mkfifo(name)
        writer = lambda: open(name, "wb", buffering=0)  # noqa: E731
        left = []
    else:
        reading, writing = os.pipe()
        name = f"/dev/fd/{reading}"
        writer = lambda: open(writing, "wb", buffering=0)  # noqa: E731
        left = [reading]

    def write():
        # A reader that reads only the head (read_file_info) leaves the rest unread.
        with contextlib.suppress(BrokenPipeError), writer() as file:
            for start in range(0, len(content), 4096):
                file.write(content[start:start + 4096])

    thread = threading.Thread(target=write, daemon=True)
    thread.start()

    def finish(read_whole=True):
        if read_whole:
            thread.join(5)
        for descriptor in left:
            os.close(descriptor)
        thread.join(5)
        assert not thread.is_alive(), "the writer was not read to its end"

    return name, finish


def snapshot():
    payload = struct.pack("<4d", 0.0, 1.0, 0.0, -0.5)
    metadata = {"size": len(payload), "workstation_info": {"protocol_version": 12}, "sub_type": "DATASET_DC",
                "header": {"job_data_header": {"measurement_type": "Ramp", "measurement_type_short": "RA",
                                               "columns": {"dimensions": ["t", "E"], "units": ["s", "V"]}}}}
    return json.dumps(metadata).encode() + b"\0" + payload


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
@pytest.mark.parametrize("importer, method", FILE_IMPORTS + [(X.OXmlImporter, "read_file_info")],
                         ids=lambda value: getattr(value, "__name__", value))
def test_a_file_given_through_a_pipe_is_read_as_open_reads_it(importer, method, kind, tmp_path):
    """A pipe's /dev/fd name (the shell's <(gunzip -c run.xml.gz), /dev/stdin) and a FIFO are read to their end, as
    the same bytes from a regular file are."""
    content = snapshot() if importer is o.MevImporter else standalone(cv_dataset(), "x" * 100000)
    regular = tmp_path / "regular"
    regular.write_bytes(content)
    expected = getattr(importer(), method)(regular)
    name, finish = piped(content, tmp_path, kind)
    result = getattr(importer(), method)(name)
    finish(read_whole=method != "read_file_info")
    assert type(result) is type(expected), str(result)
    if type(expected) is not o.ErrorObject:
        return
    assert result.get_error_code_enum() == expected.get_error_code_enum()
    assert result.get_message_parameters()[1:] == expected.get_message_parameters()[1:]


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_a_pipe_that_gives_nothing_is_an_empty_file(kind, tmp_path):
    name, finish = piped(b"", tmp_path, kind)
    assert_error(X.OXmlImporter().import_from_file(name), Code.FILE_IS_EMPTY, str(name))
    finish()


def test_read_file_info_of_a_standalone_file(tmp_path):
    path = tmp_path / "m.xml"
    assert not X.OXmlExporter("lab", "7").save_as_file_standalone(measurement(), path, "only the head")
    info = X.OXmlImporter().read_file_info(pathlib.PurePath(path))
    assert (info.type, info.file_version, info.generator, info.generator_version, info.comment) == (
        "ostrel-measurement", 4, "lab", "7", "only the head")


@pytest.mark.parametrize("comment", ["c" * 70000, "\u20ac" * 22000, "note\v" * 14000],
                         ids=["70,000 ASCII characters", "22,000 three-byte characters", "a long one in base64"])
def test_read_file_info_reads_the_block_however_long_its_comment(comment, tmp_path):
    """The block comes first, but its comment takes it as far as it is long: it is read to its end."""
    path = tmp_path / "long.xml"
    assert not X.OXmlExporter().save_as_file_standalone(cv_dataset(), path, comment)
    info = X.OXmlImporter().read_file_info(path)
    assert type(info) is X.OstrelFileInfo, str(info)
    assert (info.type, info.file_version, info.comment) == ("dataset", 4, comment)


class Payload(bytes):
    pass


@pytest.mark.parametrize("method", ["import_from_memory", "import_from_memory_as_measurement",
                                    "import_from_memory_as_dc_dataset", "import_from_memory_as_eis_dataset",
                                    "deserialize"])
def test_data_is_bytes_only(method):
    importer = X.OXmlImporter()
    call = getattr(importer, method)
    data = standalone(cv_dataset()) if method != "deserialize" else X.OXmlExporter().serialize(cv_dataset()).encode()
    for refused in (data.decode(), bytearray(data), memoryview(data), None):
        with pytest.raises(TypeError):
            call(refused)
    assert type(call(b"")) is o.ErrorObject
    accepted = call(Payload(data))
    assert type(accepted) is not o.ErrorObject or accepted.get_message_parameters() == [MISMATCH]


@pytest.mark.parametrize("method", ["import_from_file", "import_from_file_as_dc_dataset", "read_file_info"])
def test_filename_of_another_type_is_refused(method):
    with pytest.raises(TypeError):
        getattr(X.OXmlImporter(), method)(5)


def test_deserialize_of_an_unknown_element():
    assert_error(X.OXmlImporter().deserialize(b"<ostrel-fileinfo/>"), Code.TYPE_NAME_UNKNOWN)
    assert type(X.OXmlImporter().deserialize(b"<dataset")) is o.ErrorObject
