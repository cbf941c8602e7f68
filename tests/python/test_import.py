import importlib.metadata

import _corvane_native


def test_module_reports_its_version():
    assert _corvane_native.__version__ == "0.4.2"


def test_package_metadata_and_module_share_one_version():
    assert importlib.metadata.version("corvane-native") == _corvane_native.__version__
