"""Runs one file writer of the library in a process of its own, so that what is set for that process holds for the
writer alone (a file-size limit, or the capabilities it runs without), and prints the name of the error code the
writer returns and, on a second line, the error's message. Python ignores SIGXFSZ, so the write that crosses a
file-size limit fails with EFBIG instead of ending the process.

    writer_script.py LIMIT download PORT RESOURCE_ID PATH
    writer_script.py LIMIT export ROWS PATH

LIMIT is the file-size limit in bytes, or "none".
"""
import resource
import sys

import _ostrel_link as o
import _ostrel_link_testing as testing
from test_datasets import dc_header


# How long the download waits for each answer of the test workstation: the verdict is the writer's, not how soon the
# workstation answers on a loaded machine, where the default second was crossed (a process in a small memory cgroup
# beside three busy processes a core).
PATIENT_TIMEOUT_S = 30


def download(port, resource_id, path):
    link = o.OstrelLink("127.0.0.1", port)
    link.set_request_timeout(PATIENT_TIMEOUT_S)
    assert not link.connect()
    try:
        return link.download_resource_to_file(o.Resource.from_id(o.ResourceTypeEnum.WAVE, resource_id), path)
    finally:
        link.disconnect()


def export(rows, path):
    count = int(rows)
    dataset = testing.dc_dataset(dc_header(["voltage", "current", "time"], ["V", "A", "s"]),
                                 [[i / 7 for i in range(count)], [i / 11 for i in range(count)],
                                  [i / 13 for i in range(count)]], "job-0001")
    return o.xml.OXmlExporter().save_as_file_standalone(dataset, path)


def main(limit, writer, *arguments):
    operation = {"download": download, "export": export}[writer]
    if limit != "none":
        resource.setrlimit(resource.RLIMIT_FSIZE, (int(limit), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    error = operation(*arguments)
    print(error.get_error_code_enum().name)
    print(error.get_message_formatted())


if __name__ == "__main__":
    main(*sys.argv[1:])
