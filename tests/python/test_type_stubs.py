"""The type stubs of _tessaform_cpp describe the real module, and ship.

The stub is read with ast and held against what the module does: its
classes and members, calls made as the stub describes them (argument names,
argument and result types), the types and writability of the fields, and the
methods' docstrings.
"""

import ast
import importlib.metadata
import typing
from pathlib import Path

import numpy as np
import pytest

import _tessaform_cpp
import tessaform
from conftest import make_cfg, make_data

STUB = Path(__file__).resolve().parents[2] / "python" / "_tessaform_cpp.pyi"


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_aliases(tree):
    """Module-level `_Name = annotation` aliases of the stub."""
    return {
        node.targets[0].id: node.value
        for node in tree.body
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)
    }


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def is_property(item):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)


BUILTINS = {"int": int, "float": float, "bool": bool, "str": str}
PROTOCOLS = {"SupportsInt": typing.SupportsInt, "SupportsIndex": typing.SupportsIndex}


def conforms(value, annotation, aliases):
    """Whether value is of the type the stub annotation names (in the forms
    the stub uses: builtins, None, the module's classes, list[...],
    NDArray[np.float64], Annotated[...], unions and aliases of these)."""
    node = aliases.get(annotation.id, annotation) if isinstance(annotation, ast.Name) else annotation
    if isinstance(node, ast.Constant) and node.value is None:
        return value is None
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return conforms(value, node.left, aliases) or conforms(value, node.right, aliases)
    if isinstance(node, ast.Subscript):
        outer = ast.unparse(node.value)
        if outer == "Annotated":
            return conforms(value, node.slice.elts[0], aliases)
        if outer == "list":
            return type(value) is list and all(conforms(v, node.slice, aliases) for v in value)
        if outer == "NDArray" and ast.unparse(node.slice) == "np.float64":
            return type(value) is np.ndarray and value.dtype == np.float64
        raise AssertionError(f"an annotation this test does not know: {ast.unparse(node)}")
    name = ast.unparse(node)
    if name in BUILTINS:
        return type(value) is BUILTINS[name]
    if name in PROTOCOLS:
        return isinstance(value, PROTOCOLS[name])
    if isinstance(getattr(_tessaform_cpp, name, None), type):
        return isinstance(value, getattr(_tessaform_cpp, name))
    raise AssertionError(f"an annotation this test does not know: {name}")


def test_stub_and_module_have_the_same_classes_and_members(stub):
    classes = stub_classes(stub)
    runtime = {name for name, value in vars(_tessaform_cpp).items() if isinstance(value, type)}
    assert set(classes) == runtime
    for name, node in classes.items():
        declared = {
            item.name if isinstance(item, ast.FunctionDef) else item.target.id
            for item in node.body
            if isinstance(item, (ast.FunctionDef, ast.AnnAssign))
        }
        present = {member for member in vars(getattr(_tessaform_cpp, name)) if not member.startswith("_")}
        assert declared - {"__init__"} == present, name


@pytest.fixture(scope="module")
def instances():
    """A fitted estimator of each class, the data of the calls, and a record."""
    X, y = make_data(n=60)
    X = np.asfortranarray(X)
    labels = (y > np.median(y)).astype(float)
    regressor = _tessaform_cpp.CppTessaformRegressor(make_cfg(n_rounds=2)).fit(X, y)
    return {
        "TessaformConfig": (_tessaform_cpp.TessaformConfig(), {}),
        "PartitionCoeffs": (regressor.get_stage_coeffs(0)[0], {}),
        "CppTessaformRegressor": (regressor, {"X": X, "y": y}),
        "CppTessaformClassifier": (
            _tessaform_cpp.CppTessaformClassifier(make_cfg(n_rounds=2)).fit(X, labels),
            {"X": X, "y": labels},
        ),
    }


def test_methods_work_as_the_stub_describes_them(stub, instances):
    # Every method is called with keyword arguments of the stub's names and
    # values of the stub's types, and gives a value of the stub's type. A
    # wrong name or type in the stub (or a renamed argument of the module)
    # fails the call or the type check.
    aliases = stub_aliases(stub)
    called = 0
    for class_name, node in stub_classes(stub).items():
        instance, data = instances[class_name]
        cls = type(instance)
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or is_property(item):
                continue
            where = f"{class_name}.{item.name}"
            values = {"cfg": make_cfg(n_rounds=2), "stage_idx": 1, **data}
            params = item.args.args[1:]
            for arg in params:
                assert arg.arg in values, f"{where}: no value for the argument {arg.arg}"
                assert conforms(values[arg.arg], arg.annotation, aliases), f"{where}({arg.arg})"
            kwargs = {arg.arg: values[arg.arg] for arg in params}
            if item.name == "__init__":
                result = cls.__new__(cls).__init__(**kwargs)
                # Arguments with a default in the stub may be left out.
                optional = {a.arg for a in params[len(params) - len(item.args.defaults) :]}
                cls(**{k: v for k, v in kwargs.items() if k not in optional})
            else:
                result = getattr(instance, item.name)(**kwargs)
            assert conforms(result, item.returns, aliases), f"{where} -> {type(result).__name__}"
            if item.name == "fit":
                assert result is instance
            called += 1
    # TessaformConfig.__init__; on each estimator __init__, fit, predict,
    # is_fitted, n_stages and the three stage methods, plus intercept on the
    # regressor and predict_proba on the classifier.
    assert called == 19


def test_docstrings_are_the_modules(stub):
    # The binding puts its generated signature line first; the text given at
    # registration follows.
    for class_name, node in stub_classes(stub).items():
        cls = getattr(_tessaform_cpp, class_name)
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and not is_property(item):
                registered = getattr(cls, item.name).__doc__.partition("\n")[2].strip()
                assert (ast.get_docstring(item) or "") == registered, f"{class_name}.{item.name}"
    assert ast.get_docstring(stub) == _tessaform_cpp.__doc__


def test_fields_have_the_stubs_types_and_writability(stub, instances):
    aliases = stub_aliases(stub)
    for class_name, node in stub_classes(stub).items():
        instance, _ = instances[class_name]
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                name, annotation, writable = item.target.id, item.annotation, True
            elif isinstance(item, ast.FunctionDef) and is_property(item):
                name, annotation, writable = item.name, item.returns, False
            else:
                continue
            value = getattr(instance, name)
            assert conforms(value, annotation, aliases), f"{class_name}.{name}"
            if writable:
                setattr(instance, name, value)
                assert getattr(instance, name) == value, f"{class_name}.{name}"
            else:
                with pytest.raises(AttributeError):
                    setattr(instance, name, value)


def test_package_is_marked_typed():
    assert (Path(tessaform.__file__).parent / "py.typed").is_file()


def test_installed_distribution_ships_the_stubs():
    installed = importlib.metadata.distribution("tessaform")
    package_dir = Path(tessaform.__file__).resolve().parent
    if Path(installed.locate_file("tessaform")).resolve() != package_dir:
        pytest.skip("the package under test is not the installed distribution")
    files = {str(path) for path in installed.files}
    assert {"_tessaform_cpp.pyi", "tessaform/py.typed"} <= files
    shipped = Path(installed.locate_file("_tessaform_cpp.pyi"))
    if STUB.is_file():
        assert shipped.read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")


def test_engine_stub_names_every_member_of_the_engine():
    from tessaform import _engine

    tree = ast.parse((Path(tessaform.__file__).parent / "_engine.pyi").read_text(encoding="utf-8"))
    declared = {
        node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }
    runtime = {name: value for name, value in vars(_engine).items() if isinstance(value, type)}
    assert set(declared) == set(runtime)
    for name, cls in runtime.items():
        public = {member for member in vars(cls) if not member.startswith("_")}
        assert declared[name] - {"__init__"} == public, name
    constants = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert constants == {name for name in vars(_engine) if name.isupper() or name == "__version__"}
