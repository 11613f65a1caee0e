"""The type stubs: installed, true to the built modules, and enough to type-check the examples."""
import ast
import importlib
import os
import pathlib
import subprocess
import sys

import pytest

import PyOndo

ROOT = pathlib.Path(__file__).resolve().parents[1]
STUBS = ROOT / "stubs"
SITE = pathlib.Path(PyOndo.__file__).parent
MODULES = ["PyOndo", "ondo_virtual"]


def run_mypy_tool(arguments, cache, env=None):
    return subprocess.run(
        [sys.executable, "-m", *arguments],
        capture_output=True, text=True, timeout=600, cwd=ROOT,
        env={**os.environ, "MYPY_CACHE_DIR": str(cache), **(env or {})},
    )


def test_stubs_match_the_built_modules(tmp_path):
    allowlists = [STUBS / "stubtest-allowlist.txt"]
    if sys.version_info < (3, 12):
        allowlists.append(STUBS / "stubtest-allowlist-before-3.12.txt")
    options = [option for path in allowlists for option in ("--allowlist", str(path))]
    result = run_mypy_tool(["mypy.stubtest", *MODULES, *options], tmp_path, env={"MYPYPATH": str(STUBS)})
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("module", MODULES)
def test_the_stubs_are_installed_where_type_checkers_look(module):
    text = (STUBS / f"{module}.pyi").read_text()
    for installed in (SITE / f"{module}.pyi", SITE / f"{module}-stubs" / "__init__.pyi"):
        assert installed.read_text() == text, f"{installed} is not the repository's stub: reinstall"
    # The stub package is complete: a py.typed saying "partial" would send checkers elsewhere.
    assert (SITE / f"{module}-stubs" / "py.typed").read_text().strip() == ""


def test_the_examples_type_check_strictly_against_the_installed_stubs(tmp_path):
    # No MYPYPATH: the stubs come from site-packages, as a user's checker finds them.
    result = run_mypy_tool(["mypy", "--strict", "examples"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_wrong_call_fails_the_type_check(tmp_path):
    script = tmp_path / "wrong.py"
    script.write_text(
        "import PyOndo\n"
        "camera = PyOndo.X1()\n"
        "camera.Capture(opts=PyOndo.X1_CaptureOptions())\n"   # positional only
        "PyOndo.X1.Create(PyOndo.CameraID_Left)\n"           # a device is required
        "flag: int = PyOndo.GetVersion()\n"                  # str or None
    )
    result = run_mypy_tool(["mypy", "--strict", str(script)], tmp_path / "cache")
    assert result.returncode == 1
    for line in (3, 4, 5):
        assert f"wrong.py:{line}: error" in result.stdout, result.stdout


# --- parameters: stubtest cannot read pybind11 signatures, so they are compared here ----------

def split_top_level(text):
    """Splits a parameter list at the commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for character in text:
        if quote:
            quote = None if character == quote else quote
        elif character in "'\"":
            quote = character
        elif character in "([{":
            depth += 1
        elif character in ")]}":
            depth -= 1
        elif character == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += character
    return [part for part in parts + [current.strip()] if part]


def runtime_signatures(function):
    """Each overload's parameters as (keyword name or None when positional only, has default)."""
    lines = (function.__doc__ or "").splitlines()
    name = function.__name__
    if lines and lines[0].startswith(name + "(*args, **kwargs)"):
        lines = [line.split(". ", 1)[1] for line in lines if line[:1].isdigit() and ". " in line]
    else:
        lines = lines[:1]
    signatures = set()
    for line in lines:
        inner = line[len(name) + 1: line.rindex(") -> ")]
        parameters = split_top_level(inner)
        keyword_from = parameters.index("/") + 1 if "/" in parameters else 0
        signature = []
        for index, parameter in enumerate(parameters):
            if parameter == "/":
                continue
            label = parameter.split(":")[0].split("=")[0].strip()
            if index == 0 and label == "self":
                continue
            positional = index < keyword_from or (label.startswith("arg") and label[3:].isdigit())
            signature.append((None if positional else label, "=" in parameter))
        signatures.add(tuple(signature))
    return signatures


def stub_callables(module):
    """{qualified name: set of signatures} from the stub, methods of private bases included."""
    tree = ast.parse((STUBS / f"{module}.pyi").read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def signature(function, method):
        arguments = function.args
        positional = [(None, False) for _ in arguments.posonlyargs] + [(a.arg, False) for a in arguments.args]
        defaults = len(arguments.defaults)
        if defaults:
            positional[-defaults:] = [(name, True) for name, _ in positional[-defaults:]]
        keywords = [(a.arg, d is not None) for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
        static = any(getattr(d, "id", None) == "staticmethod" for d in function.decorator_list)
        everything = positional + keywords
        return tuple(everything[1:] if method and not static else everything)

    def methods(node):
        found = {}
        for base in node.bases:
            if isinstance(base, ast.Name) and base.id in classes:
                found.update(methods(classes[base.id]))
        own = {}
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and not any(
                    getattr(d, "id", None) == "property" for d in item.decorator_list):
                own.setdefault(item.name, set()).add(signature(item, method=True))
        found.update(own)
        return found

    result = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            result.setdefault(node.name, set()).add(signature(node, method=False))
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            result.update({f"{node.name}.{name}": found for name, found in methods(node).items()})
    return result


def runtime_callables(module):
    loaded = importlib.import_module(module)
    found = {}
    for name, value in vars(loaded).items():
        if callable(value) and not isinstance(value, type) and (value.__doc__ or "").startswith(name + "("):
            found[name] = value
        elif isinstance(value, type) and value.__module__ == module and name == value.__name__:
            for member, attribute in vars(value).items():
                function = attribute.__func__ if isinstance(attribute, staticmethod) else attribute
                if callable(function) and (getattr(function, "__doc__", "") or "").startswith(member + "("):
                    found[f"{name}.{member}"] = function
    return found


@pytest.mark.parametrize("module", MODULES)
def test_stub_parameters_match_the_modules(module):
    stubs = stub_callables(module)
    checked, differences = 0, []
    for name, function in runtime_callables(module).items():
        if name not in stubs:
            continue  # names without stubs are stubtest's to report
        checked += 1
        runtime = runtime_signatures(function)
        if runtime != stubs[name]:
            differences.append(f"{name}: module {sorted(runtime)} stub {sorted(stubs[name])}")
    assert checked > (60 if module == "PyOndo" else 15)
    assert not differences, "\n".join(differences)
