"""The script of an IPython session (test_ipython_session.py).

ipython ipython_session.py PORT

Connects to the workstation at PORT, prints {"ready": true}, waits for a line on standard input and ends, and the
session with it. The connection stays in the session's namespace, held by an object that prints {"dropping": true}
as IPython's exit function, which clears the namespace, lets it go: the connection is dropped right after that.
"""

import json
import sys

import _ostrel_link as o


class Holder:
    def __init__(self, link):
        self.link = link

    # The line made now: the namespace may have lost the json module by the time it goes.
    def __del__(self, line=json.dumps({"dropping": True})):
        print(line, flush=True)


holder = Holder(o.OstrelLink("127.0.0.1", sys.argv[1]))
assert not holder.link.connect()
print(json.dumps({"ready": True}), flush=True)
sys.stdin.readline()
