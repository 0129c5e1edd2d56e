"""What the control job tests read: the request a docstring's example shows, and
the job start requests that the test workstation received; and a run that must succeed."""
import json

import _ostrel_link as o


def example_request(doc):
    """The JSON example that ends a constructor's docstring: the request a run sends."""
    block = doc.split("    .. collapse:: WebSocket JSON Example\n\n       .. code-block:: json\n\n")[1]
    assert all(line.startswith("          ") for line in block.splitlines())
    return json.loads(block)


def start_requests(workstation, count):
    """The "job" of the first `count` "/job/start" requests, waiting for them."""
    return [request["job"] for request in workstation.call("requests", do="/job/start", count=count)["requests"]]


def run(link, job):
    """Runs the job to its successful end and hands it back."""
    assert not link.do_job(job)
    assert job.was_successful()
    assert job.get_last_job_status() is o.JobStatusEnum.FINISHED
    return job
