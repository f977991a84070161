"""The type stub orvane.pyi installed beside the extension: it parses, and it lists exactly the runtime's classes,
methods and functions, in registration order, with the parameter names and defaults the runtime accepts."""

import ast
import inspect
import os

import orvane


def stub_tree():
    path = os.path.join(os.path.dirname(orvane.__file__), "orvane.pyi")
    assert os.path.isfile(path), f"no stub beside the module at {path}"
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read(), filename=path)


def runtime_parameters(obj, drop_self):
    params = list(inspect.signature(obj).parameters.values())
    if drop_self and params and params[0].name == "self":
        params = params[1:]
    return [(p.name, p.default if p.default is not inspect.Parameter.empty else "<required>") for p in params]


def stub_parameters(fn, drop_self):
    args = fn.args.args[1:] if drop_self else fn.args.args
    defaults = [ast.literal_eval(d) for d in fn.args.defaults]
    required = len(args) - len(defaults)
    for a in args:
        assert a.annotation is not None, f"{fn.name}: parameter {a.arg} has no type"
    assert fn.returns is not None, f"{fn.name} has no result type"
    return [(a.arg, "<required>" if i < required else defaults[i - required]) for i, a in enumerate(args)]


def public_methods(cls):
    return [name for name, v in cls.__dict__.items() if not name.startswith("_") and callable(v)]


def test_stub_matches_the_runtime_surface():
    tree = stub_tree()
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    functions = [n.name for n in tree.body if isinstance(n, ast.FunctionDef)]

    runtime_classes = [n for n, v in vars(orvane).items() if isinstance(v, type) and not n.startswith("_")]
    assert sorted(classes) == sorted(runtime_classes)
    runtime_functions = [n for n, v in vars(orvane).items()
                         if callable(v) and not isinstance(v, type) and not n.startswith("_")]
    assert functions == runtime_functions

    for name in ("OrvaneEngine", "WeightStore", "CpuDecodeStore"):
        cls = getattr(orvane, name)
        node = classes[name]
        assert any(isinstance(d, ast.Name) and d.id == "final" for d in node.decorator_list), name
        defs = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
        # The constructor, then every method in registration order.
        assert stub_parameters(defs["__init__"], True) == runtime_parameters(cls, False), name
        stub_order = [n.name for n in node.body if isinstance(n, ast.FunctionDef) and n.name != "__init__"]
        assert stub_order == public_methods(cls), name
        for method in public_methods(cls):
            assert stub_parameters(defs[method], True) == runtime_parameters(getattr(cls, method), True), \
                f"{name}.{method}"
            assert ast.get_docstring(defs[method]) == getattr(cls, method).__doc__, f"{name}.{method}"

    for fn in functions:
        node = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == fn)
        assert stub_parameters(node, False) == runtime_parameters(getattr(orvane, fn), False)

    internal = classes["InternalError"]
    assert [b.id for b in internal.bases] == ["BaseException"]
    assert issubclass(orvane.InternalError, BaseException) and not issubclass(orvane.InternalError, Exception)


def test_stub_keywords_are_accepted_by_the_runtime():
    """Every parameter name the stub gives is a keyword the runtime's parser knows: calling with all of them by
    keyword fails, if at all, on a value, never with an unexpected keyword."""
    tree = stub_tree()
    engine_node = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "OrvaneEngine")
    engine = orvane.OrvaneEngine()
    for fn in (n for n in engine_node.body if isinstance(n, ast.FunctionDef) and n.name != "__init__"):
        names = [a.arg for a in fn.args.args[1:]]
        if not names:
            continue
        try:
            getattr(engine, fn.name)(**{n: None for n in names})
        except TypeError as e:
            assert "unexpected keyword" not in str(e) and "missing" not in str(e), f"{fn.name}: {e}"
        except (RuntimeError, ValueError, OverflowError):
            pass
