"""The module frame: the class tree, the module namespace and the import rules."""

import importlib
import inspect
import pickle
import sys

import pytest

import keyward
from keyward import _keyward, types

# The native types, bound in class-tree order.
NATIVE_TYPES = [
    "HasFuncList",
    "lib",
    "AttributeList",
    "MechanismWithParam",
    "OperationContext",
    "OperationWithBinaryOutput",
    "SearchIter",
    "DigestOperation",
    "ObjectHandleWrapper",
    "KeyOperation",
    "DataCryptOperation",
    "SignOrVerifyOperation",
    "DataSignOperation",
    "DataVerifyOperation",
    "Slot",
    "Token",
    "Session",
]
# The ordinary Python classes the module makes from them, bound last.
OBJECT_CLASSES = [
    "Object",
    "SecretKey",
    "PublicKey",
    "PrivateKey",
    "GenerateWithParametersMixin",
    "LocalDomainParameters",
    "StoredDomainParameters",
    "Certificate",
    "EncryptMixin",
    "DecryptMixin",
    "SignMixin",
    "VerifyMixin",
    "WrapMixin",
    "UnwrapMixin",
    "DeriveMixin",
    "EncapsulateMixin",
    "DecapsulateMixin",
]


def test_module_docstring():
    assert _keyward.__doc__ == (
        "\nHigh-level Python PKCS#11 Wrapper.\n\n"
        "Most class here inherit from keyward.types, which provides easier introspection\n"
        "for Sphinx/Jedi/etc, as this module is not importable without having the\n"
        "library loaded.\n"
    )


def test_names_are_bound_in_order():
    names = list(vars(_keyward))
    position = {name: names.index(name) for name in NATIVE_TYPES + OBJECT_CLASSES}
    early = NATIVE_TYPES[:14]
    assert [position[n] for n in early] == sorted(position[n] for n in early)
    order = [
        "DataVerifyOperation",
        "RLock",
        "types",
        "AttributeMapper",
        "PKCS11Error",
        "Mechanism",
        "_CK_UTF8CHAR_to_str",
        "PROTECTED_AUTH",
        "Slot",
        "Token",
        "merge_templates",
        "Session",
        *OBJECT_CLASSES,
        "_CLASS_MAP",
        "__test__",
    ]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert _keyward.__test__ == {}
    assert _keyward.RLock.__name__ == "SessionLock"
    assert _keyward.types is types


@pytest.mark.parametrize("name", ["Slot", "Token", "Session"])
def test_native_types_with_a_companion_base(name):
    native = getattr(_keyward, name)
    assert native.__mro__[:3] == (native, _keyward.HasFuncList, getattr(types, name))
    assert native.__doc__ == f"Extend {name} with implementation."


@pytest.mark.parametrize(
    ("name", "base"),
    [
        ("OperationWithBinaryOutput", "OperationContext"),
        ("SearchIter", "OperationContext"),
        ("DigestOperation", "OperationWithBinaryOutput"),
        ("ObjectHandleWrapper", "HasFuncList"),
        ("KeyOperation", "OperationWithBinaryOutput"),
        ("DataCryptOperation", "KeyOperation"),
        ("SignOrVerifyOperation", "KeyOperation"),
        ("DataSignOperation", "SignOrVerifyOperation"),
        ("DataVerifyOperation", "SignOrVerifyOperation"),
        ("lib", "HasFuncList"),
    ],
)
def test_native_class_tree(name, base):
    assert getattr(_keyward, name).__bases__ == (getattr(_keyward, base),)


def test_native_docstrings():
    assert _keyward.lib.__doc__.startswith("Main entry point.")
    assert _keyward.AttributeList.__doc__ == "\n    A list of CK_ATTRIBUTE objects.\n    "
    assert (
        _keyward.MechanismWithParam.__doc__
        == "\n    Python wrapper for a Mechanism with its parameter\n    "
    )
    assert _keyward.SearchIter.__doc__ == "Iterate a search for objects on a session."
    assert _keyward.ObjectHandleWrapper.__doc__ == (
        "\n    Class implementing generic operations on PKCS#11 objects.\n    "
    )


def test_python_classes():
    for name in OBJECT_CLASSES:
        cls = getattr(_keyward, name)
        assert cls.__module__ == "keyward._keyward"
        assert cls.__qualname__ == name
    assert _keyward.StoredDomainParameters.__bases__ == (_keyward.GenerateWithParametersMixin,)
    assert _keyward.LocalDomainParameters.__bases__ == (
        _keyward.GenerateWithParametersMixin,
        types.LocalDomainParameters,
    )
    assert issubclass(_keyward.LocalDomainParameters, types.LocalDomainParameters)
    assert _keyward.GenerateWithParametersMixin.__bases__ == (types.DomainParameters,)
    assert _keyward.Object.__doc__ == "Expand Object with an implementation."
    assert (
        _keyward.EncapsulateMixin.__doc__
        == "Expand EncapsulateMixin with an implementation (ML-KEM)."
    )
    assert _keyward.SecretKey.__doc__ is None


def test_class_map():
    class_map = _keyward._CLASS_MAP
    assert list(class_map.items()) == [
        (keyward.ObjectClass.SECRET_KEY, _keyward.SecretKey),
        (keyward.ObjectClass.PUBLIC_KEY, _keyward.PublicKey),
        (keyward.ObjectClass.PRIVATE_KEY, _keyward.PrivateKey),
        (keyward.ObjectClass.DOMAIN_PARAMETERS, _keyward.StoredDomainParameters),
        (keyward.ObjectClass.CERTIFICATE, _keyward.Certificate),
    ]
    assert _keyward.LocalDomainParameters not in class_map.values()


def test_importing_again_gives_the_same_module():
    module = _keyward
    del sys.modules["keyward._keyward"]
    try:
        again = importlib.import_module("keyward._keyward")
    finally:
        sys.modules["keyward._keyward"] = module
    assert again is module


def test_second_interpreter_is_refused(run_python):
    result = run_python(
        """
        import keyward._keyward
        import _testcapi
        print(_testcapi.run_in_subinterp("import keyward._keyward"))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "-1"
    assert (
        "Interpreter change detected - this module can only be loaded into one interpreter "
        "per process." in result.stderr
    )


# Imports the companion modules without the package's __init__ (which imports the native
# module last), so a test can change a companion before the native module binds it.
LOAD_COMPANIONS = """
import importlib.util, sys, types
package = types.ModuleType("keyward")
package.__path__ = importlib.util.find_spec("keyward").submodule_search_locations
sys.modules["keyward"] = package
import keyward.types
"""


def test_companion_with_an_incompatible_layout_fails_the_import(run_python):
    result = run_python(
        LOAD_COMPANIONS
        + """
class Slot(int):
    pass
keyward.types.Slot = Slot
import keyward._keyward
"""
    )
    assert result.returncode != 0
    assert "TypeError" in result.stderr


def test_missing_companion_name_fails_the_import(run_python):
    result = run_python(
        LOAD_COMPANIONS + "del keyward.types._CK_VERSION_to_tuple\nimport keyward._keyward\n"
    )
    assert result.returncode != 0
    assert "_CK_VERSION_to_tuple" in result.stderr


def allocated_native_instances():
    """One instance of every native type of the module that can be allocated without
    arguments (or with None, as AttributeList takes): what a pickler could be handed."""
    made = []
    for name, cls in vars(_keyward).items():
        native = isinstance(cls, type) and cls.__module__ == _keyward.__name__
        if not native or name in OBJECT_CLASSES:
            continue
        for arguments in ((), (None,)):
            try:
                made.append(pytest.param(cls.__new__(cls, *arguments), id=name))
                break
            except TypeError:
                continue
    return made


@pytest.mark.parametrize("instance", allocated_native_instances())
def test_native_instances_cannot_be_pickled(instance):
    with pytest.raises(TypeError, match=f"cannot pickle '{type(instance).__module__}"):
        pickle.dumps(instance)
    with pytest.raises(TypeError):
        instance.__reduce__()
    with pytest.raises(TypeError):
        instance.__reduce_ex__(pickle.HIGHEST_PROTOCOL)


def test_every_allocatable_native_type_is_checked_for_pickling():
    checked = {param.id for param in allocated_native_instances()}
    assert {
        "HasFuncList",
        "AttributeList",
        "MechanismWithParam",
        "SearchIter",
        "DataSignOperation",
        "RLock",
        "Session",
    } <= checked


@pytest.mark.parametrize("name", NATIVE_TYPES)
def test_every_native_type_refuses_pickling(name):
    cls = getattr(_keyward, name)
    assert "__reduce__" in vars(cls) or any("__reduce__" in vars(b) for b in cls.__mro__[1:-1])


def test_names_resolve_after_the_module_left_sys_modules(run_python):
    """The module keeps its namespace for the process, so late-bound names keep resolving."""
    result = run_python(
        """
import gc, sys
import keyward
from keyward import _keyward
lib_type = _keyward.lib
del sys.modules["keyward._keyward"], keyward._keyward, _keyward
gc.collect()
junk = [dict(a=i) for i in range(10000)]
try:
    lib_type("/nonexistent/provider.so")
except keyward.PKCS11Error as error:
    print(type(error).__name__)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "PKCS11Error"


def native_methods():
    for cls in vars(_keyward).values():
        if isinstance(cls, type) and cls.__module__ == "keyward._keyward":
            for name, method in vars(cls).items():
                if type(method).__name__ == "method_descriptor":
                    yield f"{cls.__name__}.{name}", method


@pytest.mark.parametrize(
    "method", [m for _, m in native_methods()], ids=[name for name, _ in native_methods()]
)
def test_native_methods_have_signatures(method):
    # help() and inspect show the parameters; a malformed text signature would silently
    # leave the method without one.
    signature = inspect.signature(method)
    assert next(iter(signature.parameters)) == "self"


def type_checking_declarations():
    """The capability methods keyward.types declares for type checkers only, by name."""
    import ast

    tree = ast.parse(inspect.getsource(types))
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING":
            for inner in node.body:
                if isinstance(inner, ast.FunctionDef):
                    yield inner


@pytest.mark.parametrize("declaration", list(type_checking_declarations()), ids=lambda d: d.name)
def test_declared_capability_methods_match_the_native_ones(declaration):
    mixin = next(
        cls
        for cls in vars(_keyward).values()
        if isinstance(cls, type) and declaration.name in vars(cls)
    )
    native = inspect.signature(getattr(mixin, declaration.name))
    declared = [
        (arg.arg, default is not None)
        for arg, default in zip(
            declaration.args.args,
            [None] * (len(declaration.args.args) - len(declaration.args.defaults))
            + declaration.args.defaults,
        )
    ]
    assert [(name, p.default is not p.empty) for name, p in native.parameters.items()] == declared
