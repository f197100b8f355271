# help() of every public class, function, method and property of both modules says what it does:
# a text beyond the signature line that pybind11 writes for every function, for each overload.
import inspect
import re

import pytest

import Tavik
import TavikImage

# pybind11 opens a function's docstring with its signature, "name(arg: type, ...) -> type"; an
# overloaded function's with a catch-all signature, "Overloaded function." and then each overload's
# numbered signature.
_signature = re.compile(r"^(\d+\. )?\w+\(.*\)( -> .*)?$")


def _function_texts(doc):
    """The text of each overload of a pybind11 function's docstring, without the signatures."""
    lines = (doc or "").splitlines()
    if len(lines) > 1 and lines[1].strip() == "Overloaded function.":
        lines = lines[1:]
    if lines and lines[0].strip() == "Overloaded function.":
        texts, current = [], None
        for line in lines[1:]:
            if re.match(r"^\d+\. \w+\(", line):
                if current is not None:
                    texts.append(current)
                current = ""
            elif current is not None:
                current += line.strip()
        texts.append(current or "")
        return texts
    return ["".join(line.strip() for line in lines if not _signature.match(line.strip()))]


def _is_builtin_routine(value):
    return inspect.isbuiltin(value) or type(value).__name__ in ("builtin_function_or_method", "instancemethod")


def _own_members(cls):
    """(name, value) of what a class defines itself, public names and its constructor."""
    for name, value in vars(cls).items():
        if name.startswith("_") and name != "__init__":
            continue
        yield name, value


def _undocumented(module):
    missing = []
    for name, value in vars(module).items():
        if name.startswith("_"):
            continue
        where = module.__name__ + "." + name
        if inspect.isclass(value) and value.__module__ == module.__name__:
            missing += _undocumented_class(value, where)
        elif _is_builtin_routine(value):
            missing += [where for text in _function_texts(value.__doc__) if not text]
        elif inspect.ismodule(value) and not (value.__doc__ or "").strip():
            missing.append(where)
    return missing


def _undocumented_class(cls, where):
    missing = []
    if not (cls.__doc__ or "").strip():
        missing.append(where)
    if hasattr(cls, "__members__"):
        return missing  # a pybind11 enum: its values and their members are pybind11's own
    for name, value in _own_members(cls):
        member = where + "." + name
        if isinstance(value, property):
            # pybind11's static properties keep their text on the getter only.
            getter_text = _function_texts(value.fget.__doc__)[0] if _is_builtin_routine(value.fget) else ""
            if not (value.__doc__ or "").strip() and not getter_text:
                missing.append(member)
        elif inspect.isclass(value):
            if value.__module__ == cls.__module__:
                missing += _undocumented_class(value, member)
        else:
            function = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
            if _is_builtin_routine(function) or callable(function):
                doc = getattr(function, "__doc__", None)
                if doc is None and not _is_builtin_routine(function):
                    continue  # plain attributes (numbers, enum values) have no text of their own
                missing += [member for text in _function_texts(doc) if not text]
    return missing


@pytest.mark.parametrize("module", [Tavik, TavikImage], ids=lambda m: m.__name__)
def test_every_public_class_function_and_method_has_a_docstring(module):
    missing = _undocumented(module)
    assert not missing, "no docstring beyond the signature: " + ", ".join(sorted(set(missing)))


def test_the_check_sees_a_missing_text_and_a_missing_overload_text():
    # The forms pybind11 writes: one overload undocumented among two, and a bare signature.
    overloaded = ("f(*args, **kwargs)\nOverloaded function.\n\n1. f(self: X, a: int) -> None\n\nSays what f does.\n\n"
                  "2. f(self: X, a: str) -> None\n")
    assert _function_texts(overloaded) == ["Says what f does.", ""]
    assert _function_texts("f(self: X) -> int\n") == [""]
    assert _function_texts("f(self: X) -> int\n\nThe count.\n") == ["The count."]
