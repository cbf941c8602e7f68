import _corvane_native


def test_module_reports_its_version():
    assert _corvane_native.__version__ == "0.4.2"
