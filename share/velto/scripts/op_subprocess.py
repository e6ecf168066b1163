"""The op side of the op runner protocol.

Reads one OpSpec in its wire form, a JSON map with "package",
"module", "class", "method", "args" and "kwargs", makes sure the package is
installed in a version its requirement allows, creates an instance of the
class with no arguments and calls the method with the arguments. Whatever the
op prints or logs is written first; then the result's JSON between the
markers, and the exit status is 0:

    <op output>*|*BEGIN*|*<result JSON>*|*END*|*

A returned tuple is sent as {"tuple": [...]}; an exception of the op, or a
result that has no JSON form, as {"error": "<type>: <message>\\n<traceback>"}.
Texts of the canonical timestamp form that are members of maps arrive as
datetime values; datetime values go back as canonical texts.

When the op cannot be loaded or called, the exit status says why (and the
reason is printed): EXIT_PACKAGE_NOT_FOUND, EXIT_VERSION_CONFLICT,
EXIT_PACKAGE_IMPORT_FAILED, EXIT_METHOD_NOT_FOUND; 2 for a malformed
OpSpec.

Run as a script by the interpreter of the ops' virtual environment, which
inherits the worker's environment and finds packages on its own path. The
packaged op runner compiles this module in and calls run() with the
extension folder, where the package must then be installed; it has checked
the package's requirement itself before the interpreter started and says so.

Start-up is on the path of every job, so the module imports only json and
sys; the rest is imported where it is needed, and logging is set up the
moment the op imports it.
"""
import json
import sys

MARKER_BEGIN_OP_RESULT = "*|*BEGIN*|*"
MARKER_END_OP_RESULT = "*|*END*|*"
EXIT_METHOD_NOT_FOUND = 13
EXIT_PACKAGE_IMPORT_FAILED = 21
EXIT_PACKAGE_NOT_FOUND = 42
EXIT_VERSION_CONFLICT = 55
EXIT_BAD_SPEC = 2
CANONICAL_TIMESTRING_FORMAT = "%Y-%m-%dT%H:%M:%S.%fZ"
_CANONICAL_LENGTH = len("2024-01-02T03:04:05.000006Z")
_canonical_pattern = None


def _is_canonical_text(value):
    global _canonical_pattern
    if len(value) != _CANONICAL_LENGTH or value[-1] != "Z":
        return False
    if _canonical_pattern is None:
        import re
        _canonical_pattern = re.compile(
            r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z")
    return _canonical_pattern.fullmatch(value) is not None


def _with_datetimes(pairs):
    result = {}
    for key, value in pairs:
        if isinstance(value, str) and _is_canonical_text(value):
            import datetime
            try:
                value = datetime.datetime.strptime(value, CANONICAL_TIMESTRING_FORMAT)
            except ValueError:
                pass
        result[key] = value
    return result


def loads(text):
    """JSON text to a value; canonical timestamp texts in maps become datetimes."""
    return json.loads(text, object_pairs_hook=_with_datetimes)


def _canonical_text(value):
    datetime = sys.modules.get("datetime")  # an op's datetime has been imported
    if datetime is None or not isinstance(value, datetime.datetime):
        raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")
    if value.tzinfo is not None:
        value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ" % (
        value.year, value.month, value.day,
        value.hour, value.minute, value.second, value.microsecond,
    )


def dumps(value):
    """Compact, ASCII-only JSON text; datetimes as canonical texts."""
    return json.dumps(value, ensure_ascii=True, separators=(",", ":"),
                      allow_nan=False, default=_canonical_text)


class _LoggingSetup:
    """Sets up logging for the op, to standard output at INFO, when the op
    first imports the logging module; ops that never log never pay for it."""

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name != "logging":
            return None
        sys.meta_path.remove(cls)
        for finder in sys.meta_path:
            spec = finder.find_spec(name, path, target)
            if spec is not None:
                break
        else:
            return None
        load = spec.loader.exec_module

        def exec_module(module):
            load(module)
            module.basicConfig(stream=sys.stdout, level=module.INFO,
                               format="%(levelname)s:%(name)s:%(message)s")

        spec.loader.exec_module = exec_module
        return spec


def _set_up_logging():
    if "logging" in sys.modules:
        sys.modules["logging"].basicConfig(stream=sys.stdout, level=sys.modules["logging"].INFO,
                                           format="%(levelname)s:%(name)s:%(message)s")
    elif _LoggingSetup not in sys.meta_path:
        sys.meta_path.insert(0, _LoggingSetup)


def _requirement(text):
    try:
        from pip._vendor.packaging.requirements import Requirement
    except ImportError:
        from packaging.requirements import Requirement
    return Requirement(text)


def _installed_version(name, install_path):
    from importlib import metadata

    where = {"name": name}
    if install_path is not None:
        where["path"] = [install_path]
    dist = next(iter(metadata.distributions(**where)), None)
    return None if dist is None else dist.version


def _error_text(error):
    # The op's own frames: the first one is the call made here.
    try:
        lines = [f"{type(error).__name__}: {error}"]
        import traceback
        frames = traceback.format_tb(error.__traceback__.tb_next if error.__traceback__ else None)
        if frames:
            lines.append("Traceback (most recent call last):")
            lines.append("".join(frames).rstrip("\n"))
        return "\n".join(lines)
    except Exception:  # an error whose text cannot be made, e.g. too deep
        return f"{type(error).__name__} (its text cannot be shown)"


def _check_package(op_spec, install_path):
    """0 when the installed package satisfies the requirement, else the exit status."""
    try:
        requirement = _requirement(op_spec["package"])
    except Exception as error:
        print(f"Invalid package requirement {op_spec['package']!r}: {error}")
        return EXIT_PACKAGE_NOT_FOUND
    where = f" in {install_path}" if install_path is not None else ""
    version = _installed_version(requirement.name, install_path)
    if version is None:
        print(f"Package {requirement.name} is not installed{where}")
        return EXIT_PACKAGE_NOT_FOUND
    try:
        allowed = requirement.specifier.contains(version, prereleases=True)
    except Exception:
        allowed = False
    if not allowed:
        print(f"Installed {requirement.name} {version}{where} does not satisfy {requirement}")
        return EXIT_VERSION_CONFLICT
    return 0


def _load_method(op_spec):
    """The op's class, or the exit status that says why it cannot be had."""
    name = op_spec["module"]
    try:
        __import__(name)
        module = sys.modules[name]
    except Exception:
        import traceback
        print(f"Cannot import {name}")
        traceback.print_exc(file=sys.stdout)
        return EXIT_PACKAGE_IMPORT_FAILED
    op_class = getattr(module, op_spec["class"], None)
    if not isinstance(op_class, type) or not hasattr(op_class, op_spec["method"]):
        print(f"{name}.{op_spec['class']} has no method {op_spec['method']}")
        return EXIT_METHOD_NOT_FOUND
    return op_class


def _result_payload(op_class, op_spec):
    """The result block's JSON text; whatever fails on the way is an error result."""
    try:
        value = getattr(op_class(), op_spec["method"])(*op_spec["args"], **op_spec["kwargs"])
    except (Exception, SystemExit) as error:  # an op that exits has failed, not its package
        return dumps({"error": _error_text(error)})
    try:
        return dumps({"tuple": list(value)} if isinstance(value, tuple) else value)
    except Exception as error:  # no JSON form, too deep to write, a failing iterator
        try:
            text = f"{type(error).__name__}: {error}"
        except Exception:
            text = f"{type(error).__name__} (its text cannot be shown)"
        return dumps({"error": text})


def run(spec_text, install_path=None, package_checked=False):
    """Runs the op of one OpSpec (text or UTF-8 bytes); returns the exit status.

    package_checked: the caller has found the package installed in
    install_path in a version its requirement allows."""
    _set_up_logging()
    try:
        if isinstance(spec_text, bytes):
            spec_text = spec_text.decode("utf-8")
        op_spec = loads(spec_text)
        for key, kind in (("package", str), ("module", str), ("class", str),
                          ("method", str), ("args", list), ("kwargs", dict)):
            if not isinstance(op_spec.get(key), kind):
                raise ValueError(f"{key!r} must be a {kind.__name__}")
    except Exception as error:
        print(f"Invalid OpSpec: {error}")
        return EXIT_BAD_SPEC

    if not package_checked:
        status = _check_package(op_spec, install_path)
        if status:
            return status
    op_class = _load_method(op_spec)
    if isinstance(op_class, int):
        return op_class
    payload = _result_payload(op_class, op_spec)
    sys.stderr.flush()
    sys.stdout.write(MARKER_BEGIN_OP_RESULT + payload + MARKER_END_OP_RESULT + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(run(sys.stdin.read()))
