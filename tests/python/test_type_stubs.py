"""The type stubs of _tessaform_cpp describe the real module, and ship."""

import ast
import importlib.metadata
import re
from pathlib import Path

import numpy as np
import pytest

import _tessaform_cpp
import tessaform

STUB = Path(__file__).resolve().parents[2] / "python" / "_tessaform_cpp.pyi"


@pytest.fixture(scope="module")
def stub():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_aliases(tree):
    """Module-level `_Name = annotation` aliases of the stub, as source text."""
    return {
        node.targets[0].id: ast.unparse(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Name)
    }


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def normalise(annotation, aliases=None):
    """One spelling for the stub's and the generated annotations."""
    text = annotation
    for name, value in (aliases or {}).items():
        text = re.sub(rf"\b{name}\b", value, text)
    text = text.replace("numpy.typing.", "").replace("typing.", "").replace("_tessaform_cpp.", "")
    text = re.sub(r"\bnumpy\.", "np.", text).replace("'", '"')
    return re.sub(r"\s+", "", text)


def split_top_level(text):
    """Split at the commas that are outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, char in enumerate(text):
        if quote:
            quote = None if char == quote else quote
        elif char in "\"'":
            quote = char
        elif char in "[(<":
            depth += 1
        elif char in "])>" and not (char == ">" and text[i - 1] == "-"):
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [part.strip() for part in parts if part.strip()]


def generated_signature(function):
    """(parameters {name: annotation}, return annotation, docstring) from pybind11's docstring."""
    first, _, rest = function.__doc__.partition("\n")
    match = re.fullmatch(r"(\w+)\((.*)\) -> (.+)", first)
    assert match, first
    params = {}
    for part in split_top_level(match.group(2)):
        name, _, annotation = part.partition(": ")
        params[name] = annotation.split(" = ")[0]
    return params, match.group(3), rest.strip()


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


def test_method_signatures_match_the_generated_ones(stub):
    aliases = stub_aliases(stub)
    checked = 0
    for class_name, node in stub_classes(stub).items():
        cls = getattr(_tessaform_cpp, class_name)
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or any(
                isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list
            ):
                continue
            params, returns, doc = generated_signature(getattr(cls, item.name))
            stub_params = {arg.arg: arg.annotation for arg in item.args.args}
            assert list(stub_params) == list(params), f"{class_name}.{item.name}"
            for name, annotation in stub_params.items():
                if name == "self":
                    continue
                assert normalise(ast.unparse(annotation), aliases) == normalise(params[name]), (
                    f"{class_name}.{item.name}({name})"
                )
            assert normalise(ast.unparse(item.returns), aliases) == normalise(returns), (
                f"{class_name}.{item.name}"
            )
            assert (ast.get_docstring(item) or "") == doc, f"{class_name}.{item.name}"
            checked += 1
    # TessaformConfig.__init__; on each estimator __init__, fit, predict,
    # is_fitted, n_stages and the three stage methods, plus intercept on the
    # regressor and predict_proba on the classifier.
    assert checked == 19


def test_attribute_types_match_the_values_the_module_gives(stub):
    classes = stub_classes(stub)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 2))
    record = _tessaform_cpp.CppTessaformRegressor().fit(X, X[:, 0]).get_stage_coeffs(0)[0]
    instances = {"TessaformConfig": _tessaform_cpp.TessaformConfig(), "PartitionCoeffs": record}
    for class_name, instance in instances.items():
        cls = type(instance)
        for item in classes[class_name].body:
            if isinstance(item, ast.AnnAssign):
                name, annotation, writable = item.target.id, ast.unparse(item.annotation), True
            elif isinstance(item, ast.FunctionDef) and item.decorator_list:
                name, annotation, writable = item.name, ast.unparse(item.returns), False
            else:
                continue
            value = getattr(instance, name)
            if annotation == "list[float]":
                assert isinstance(value, list) and all(type(v) is float for v in value), name
            else:
                assert type(value).__name__ == annotation, name
            assert (vars(cls)[name].fset is not None) == writable, name
    assert [i.target.id for i in classes["TessaformConfig"].body if isinstance(i, ast.AnnAssign)] == [
        "n_rounds", "learning_rate", "y_weight", "orma_min_samples_leaf", "orma_n_partitions", "base_learner",
        "alpha", "min_samples_partition", "partition_inner_rounds", "orma_inner_rounds", "refit_interval",
        "orma_model", "use_coop_weights", "use_t_feature", "random_state",
    ]  # fmt: skip


def test_stub_module_docstring_is_the_module_docstring(stub):
    assert ast.get_docstring(stub) == _tessaform_cpp.__doc__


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
