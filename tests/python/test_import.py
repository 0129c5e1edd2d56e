import re

import ostrel_link


def test_package_has_a_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", ostrel_link.__version__)
