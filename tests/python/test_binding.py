"""Argument binding and conversion shared by the constructor and the methods."""

import importlib
import os

import pytest

from korvex import Analysis


class Text(str):
    pass


class Seq:
    """A sequence that cannot tell its length: read item by item."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        raise RuntimeError("no length")


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Analysis("x"), "Analysis.__new__() missing 1 required positional argument: 'options_json'"),
        (lambda: Analysis(), "Analysis.__new__() missing 2 required positional arguments: 'text' and 'options_json'"),
        (lambda: Analysis("t", "", "x"), "Analysis.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: Analysis("t", options=""), "Analysis.__new__() got an unexpected keyword argument 'options'"),
        (lambda: Analysis("t", "", text="u"), "Analysis.__new__() got multiple values for argument 'text'"),
        (lambda: Analysis("", "").report_json(), "Analysis.report_json() missing 1 required positional argument: 'pretty'"),
        (lambda: Analysis("", "").report_json(True, True), "Analysis.report_json() takes 1 positional argument but 2 were given"),
        (lambda: Analysis("", "").check_access([], path="/", tokens=[]), "Analysis.check_access() got multiple values for argument 'tokens'"),
        (lambda: Analysis("", "").clean_params(url="/"), "Analysis.clean_params() got an unexpected keyword argument 'url'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert notes(e) == []


def test_binding_by_keyword_and_position():
    a = Analysis(text="User-agent: *\n", options_json="")
    assert a.text() == "User-agent: *\n"
    assert Analysis(options_json="", text="x").text() == "x"
    assert a.report_json(pretty=False) == a.report_json(False)
    assert a.check_access(path="/", tokens=["a"]) == a.check_access(["a"], "/")


def test_noargs_methods_reject_arguments():
    with pytest.raises(TypeError):
        Analysis("", "").text(1)


@pytest.mark.parametrize(
    "call, param, message",
    [
        (lambda: Analysis(5, ""), "text", "'int' object is not an instance of 'str'"),
        (lambda: Analysis("", None), "options_json", "'NoneType' object is not an instance of 'str'"),
        (lambda: Analysis(b"x", ""), "text", "'bytes' object is not an instance of 'str'"),
        (lambda: Analysis("", "").report_json(1), "pretty", "'int' object is not an instance of 'bool'"),
        (lambda: Analysis("", "").report_json(None), "pretty", "'NoneType' object is not an instance of 'bool'"),
        (lambda: Analysis("", "").report_json("true"), "pretty", "'str' object is not an instance of 'bool'"),
        (lambda: Analysis("", "").check_access("googlebot", "/"), "tokens", None),
        (lambda: Analysis("", "").check_access(5, "/"), "tokens", "'int' object is not an instance of 'Sequence'"),
        (lambda: Analysis("", "").check_access({"a"}, "/"), "tokens", "'set' object is not an instance of 'Sequence'"),
        (lambda: Analysis("", "").check_access(["a", 1], "/"), "tokens", "'int' object is not an instance of 'str'"),
        (lambda: Analysis("", "").check_access([], 1.5), "path", "'float' object is not an instance of 'str'"),
        (lambda: Analysis("", "").clean_params(None), "path", "'NoneType' object is not an instance of 'str'"),
    ],
)
def test_conversion_errors_name_the_parameter(call, param, message):
    with pytest.raises(TypeError) as e:
        call()
    if message is not None:
        assert str(e.value) == message
    assert notes(e) == [f"while processing '{param}'"]


def test_str_is_not_taken_as_a_list():
    with pytest.raises(TypeError) as e:
        Analysis("", "").check_access("googlebot", "/")
    assert "'str'" in str(e.value) and "list" in str(e.value)


def test_lone_surrogate_is_an_encoding_error():
    with pytest.raises(UnicodeEncodeError) as e:
        Analysis("\ud800", "")
    assert notes(e) == ["while processing 'text'"]


def test_iteration_error_propagates():
    class Broken:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        Analysis("", "").check_access(Broken(), "/")


def test_accepted_conversions():
    a = Analysis(Text("User-agent: a\nDisallow: /x\n"), Text(""))
    assert a.text() == "User-agent: a\nDisallow: /x\n"
    by_list = a.check_access(["a"], "/x")
    assert a.check_access(("a",), "/x") == by_list
    assert a.check_access(Seq(["a"]), "/x") == by_list
    assert a.check_access([Text("a")], Text("/x")) == by_list


def test_numpy_bool_is_accepted():
    # The test tools bring NumPy; under CI its absence is a failure, not a skip.
    np = importlib.import_module("numpy") if os.environ.get("CI") == "true" else pytest.importorskip("numpy")
    a = Analysis("", "")
    assert a.report_json(np.bool_(True)) == a.report_json(True)
    assert a.report_json(np.bool_(False)) == a.report_json(False)


def test_numpy_lookalike_bool():
    # An object that NumPy's scalar type name and module identify; its
    # __bool__ is what decides.
    ns = {"__module__": "numpy", "__bool__": lambda self: True}
    fake = type("bool_", (), ns)()
    a = Analysis("", "")
    assert a.report_json(fake) == a.report_json(True)

    bad = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: 1})()
    with pytest.raises(TypeError):
        a.report_json(bad)

    nothing = type("bool", (), {"__module__": "numpy"})()
    with pytest.raises(TypeError) as e:
        a.report_json(nothing)
    assert str(e.value) == "object of type 'bool' does not define a '__bool__' conversion"
    assert notes(e) == ["while processing 'pretty'"]
