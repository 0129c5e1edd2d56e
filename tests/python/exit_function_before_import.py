"""A row of waits_behind_others.py made in an exit function that the script registers before it imports the
library, as IPython registers its own as its shell starts, before any cell imports the library; run as a
subprocess.

python exit_function_before_import.py ID ARGUMENTS

The script prepares the row as waits_behind_others.py does and prints {"ready": true}; its main code then ends.
Exit functions run last registered first: the library's own, registered as it is imported, runs before this one,
which then makes the row's call and prints what waits_behind_others.py prints.
"""

import atexit
import json
import sys

prepared = []
# Before the library is imported (waits_behind_others imports it).
atexit.register(lambda: waits_behind_others.run(*prepared))

import waits_behind_others  # noqa: E402

if __name__ == "__main__":
    prepared.extend(waits_behind_others.prepare(sys.argv[1], json.loads(sys.argv[2])))
