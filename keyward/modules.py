"""Finding provider libraries through p11-kit's module configuration.

p11-kit registers PKCS #11 modules with small ``*.module`` files (``module:
/usr/lib/.../libsofthsm2.so``) in three directories: its package directory,
the system directory and a per-user directory. keyward reads them the way
p11-kit does, so that ``module-name=softhsm2`` in a URI, or a bare name
given to the ``keyward`` command, finds the same library p11-kit would:

>>> path = find_module("softhsm2").path              # doctest: +SKIP
>>> [m.name for m in registered_modules()]           # doctest: +SKIP
['p11-kit-trust', 'opensc-pkcs11', 'softhsm2']

Rules kept from p11-kit:

- per-user files win key by key over system files, which win over package
  files; ``user-config`` in ``pkcs11.conf`` (``none``, ``merge``, ``only``)
  chooses which are read, and per-user configuration is ignored for root,
  for setuid/setgid programs and when ``P11_KIT_NO_USER_CONFIG`` is set;
- a relative ``module:`` path is taken in p11-kit's module directory, and a
  module whose ``module:`` is blank is switched off;
- ``enable-in`` / ``disable-in`` list program names (this program's is the
  base name of the process's ``argv[0]``); ``p11-kit-proxy`` in them speaks
  of loading through p11-kit's proxy module;
- modules are listed by ``priority`` (highest first), then by name.

:func:`default_module` is the provider used when none is named: the
``KEYWARD_MODULE`` environment variable, else p11-kit's proxy module (every
registered provider at once).
"""

from __future__ import annotations

import glob
import os
import re
import sys
import sysconfig
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path

__all__ = [
    "ModuleConfigError",
    "ModuleNotFound",
    "P11KitPaths",
    "RegisteredModule",
    "default_module",
    "default_registered",
    "find_module",
    "program_name",
    "registered_modules",
    "resolve_module",
    "resolve_registered",
]

#: Environment variable naming the provider to use when none is named.
MODULE_ENVIRONMENT = "KEYWARD_MODULE"


class ModuleConfigError(ValueError):
    """A p11-kit configuration file that cannot be read: the message names
    the file and line."""


class ModuleNotFound(LookupError):
    """No provider library was found; the message lists where keyward looked."""


def _lib_dirs() -> list[str]:
    dirs = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs.append(f"/usr/lib/{multiarch}")
    dirs += sorted(glob.glob("/usr/lib/*-linux-gnu"))
    dirs += ["/usr/lib64", "/usr/lib", "/usr/local/lib"]
    return list(dict.fromkeys(dirs))


def _first_dir(candidates: Iterable[str]) -> Path:
    candidates = list(candidates)
    for candidate in candidates:
        if os.path.isdir(candidate):
            return Path(candidate)
    return Path(candidates[0])


@dataclass(frozen=True)
class P11KitPaths:
    """Where p11-kit's configuration lives.

    :func:`P11KitPaths.default` gives the usual locations of a distribution
    build of p11-kit; tests and unusual installations pass their own.
    """

    system_config: Path
    user_config: Path
    package_modules: Path
    system_modules: Path
    user_modules: Path
    #: Directory that relative ``module:`` paths are taken in.
    module_dir: Path

    @classmethod
    def default(cls) -> P11KitPaths:
        config_home = Path(os.environ.get("XDG_CONFIG_HOME") or Path.home() / ".config")
        return cls(
            system_config=Path("/etc/pkcs11/pkcs11.conf"),
            user_config=config_home / "pkcs11" / "pkcs11.conf",
            package_modules=_first_dir(
                ["/usr/share/p11-kit/modules", "/usr/local/share/p11-kit/modules"]
            ),
            system_modules=Path("/etc/pkcs11/modules"),
            user_modules=config_home / "pkcs11" / "modules",
            module_dir=_first_dir(f"{d}/pkcs11" for d in _lib_dirs()),
        )


@dataclass(frozen=True)
class RegisteredModule:
    """A module that p11-kit's configuration registers.

    :ivar name: the module's name (its file name without ``.module``).
    :ivar path: the library, absolute (None for a ``remote:`` module).
    :ivar options: every key of its configuration, merged across files.
    :ivar sources: the files that contributed, highest precedence first.
    """

    name: str
    path: str | None
    options: Mapping[str, str] = field(default_factory=dict)
    sources: tuple[str, ...] = ()

    @property
    def priority(self) -> int:
        try:
            return int(self.options.get("priority", "0"))
        except ValueError:
            return 0

    @property
    def critical(self) -> bool:
        return _boolean(self.options.get("critical"))

    @property
    def trust_policy(self) -> bool:
        return _boolean(self.options.get("trust-policy"))

    @property
    def remote(self) -> str | None:
        return self.options.get("remote") or None

    @property
    def init_reserved(self) -> str | None:
        """The start-up string p11-kit hands the module in
        CK_C_INITIALIZE_ARGS.pReserved (its ``x-init-reserved`` option), or
        None. keyward passes it on as ``keyward.lib(path, init_reserved=...)``."""
        return self.options.get("x-init-reserved") or None

    def enabled_for(self, program: str | None = None, *, proxy: bool = False) -> bool:
        """Whether ``enable-in`` / ``disable-in`` let ``program`` load it.

        :param program: a program's base name; default this process's.
        :param proxy: the question is about loading through p11-kit's proxy.
        """
        program = program_name() if program is None else program
        enable_in = self.options.get("enable-in")
        disable_in = self.options.get("disable-in")
        if enable_in is not None:
            names = _names(enable_in)
            return program in names or (proxy and "p11-kit-proxy" in names)
        if disable_in is not None:
            names = _names(disable_in)
            return program not in names and not (proxy and "p11-kit-proxy" in names)
        return True

    def to_json(self) -> dict[str, object]:
        return {
            "name": self.name,
            "path": self.path,
            "priority": self.priority,
            "critical": self.critical,
            "trust_policy": self.trust_policy,
            "enabled": self.enabled_for(),
            "options": dict(self.options),
            "sources": list(self.sources),
        }


def _names(value: str) -> set[str]:
    return {name for name in re.split(r"[,\s]+", value) if name}


def _boolean(value: str | None) -> bool:
    return (value or "").strip().lower() in ("yes", "true")


def program_name() -> str:
    """This process's program name as p11-kit sees it: the base name of the
    ``argv[0]`` the process was started with (``python3.13`` for ``python3.13
    script.py``)."""
    argv = getattr(sys, "orig_argv", None) or sys.argv
    return os.path.basename(argv[0]) if argv and argv[0] else "python3"


_KEY = re.compile(r"[A-Za-z0-9._-]+")


def parse_config(path: Path) -> dict[str, str]:
    """Read one p11-kit configuration file: ``name: value`` lines, ``#``
    comment lines, blank lines.

    :raises ModuleConfigError: for a line without ``:`` or a bad name.
    """
    options: dict[str, str] = {}
    text = path.read_text(encoding="utf-8", errors="replace")
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        name, colon, value = stripped.partition(":")
        name = name.strip()
        if not colon or not _KEY.fullmatch(name):
            raise ModuleConfigError(f"{path}:{number}: expected 'name: value', got {stripped!r}")
        options[name] = value.strip()
    return options


def _user_config_allowed() -> bool:
    """p11-kit ignores per-user configuration for root, for setuid/setgid
    programs and when P11_KIT_NO_USER_CONFIG is set."""
    if os.environ.get("P11_KIT_NO_USER_CONFIG"):
        return False
    if not hasattr(os, "getuid"):
        return True
    if os.getuid() != os.geteuid() or os.getgid() != os.getegid():
        return False
    return os.getuid() != 0


def _user_config_mode(paths: P11KitPaths, user_allowed: bool) -> str:
    """``none``, ``merge`` or ``only``: which configuration is read."""
    mode = "merge"
    if paths.system_config.is_file():
        mode = parse_config(paths.system_config).get("user-config", mode)
    if user_allowed and mode != "none" and paths.user_config.is_file():
        mode = parse_config(paths.user_config).get("user-config", mode)
    if mode == "override":
        mode = "only"
    if mode not in ("none", "merge", "only"):
        raise ModuleConfigError(
            f"user-config must be none, merge or only, got {mode!r} "
            f"({paths.system_config} or {paths.user_config})"
        )
    return mode if user_allowed else "none"


def _module_files(directory: Path) -> list[Path]:
    if not directory.is_dir():
        return []
    return sorted(
        entry
        for entry in directory.iterdir()
        if entry.is_file() and not entry.name.startswith(".") and not entry.name.endswith("~")
    )


def searched_dirs(
    paths: P11KitPaths | None = None, *, user_config: bool | None = None
) -> list[Path]:
    """The module directories read, highest precedence first."""
    paths = paths or P11KitPaths.default()
    allowed = _user_config_allowed() if user_config is None else user_config
    mode = _user_config_mode(paths, allowed)
    dirs = []
    if mode != "none":
        dirs.append(paths.user_modules)
    if mode != "only":
        dirs += [paths.system_modules, paths.package_modules]
    return dirs


def registered_modules(
    paths: P11KitPaths | None = None,
    *,
    user_config: bool | None = None,
    include_disabled: bool = True,
) -> list[RegisteredModule]:
    """The modules p11-kit's configuration registers, highest priority first.

    :param paths: where the configuration is; default the usual places.
    :param user_config: read per-user configuration; default as p11-kit
      decides (never for root).
    :param include_disabled: keep modules whose ``module:`` is blank (they
      then have ``path`` None) — listing shows them, lookups skip them.
    :raises ModuleConfigError: for a configuration file that cannot be read.
    """
    paths = paths or P11KitPaths.default()
    merged: dict[str, dict[str, str]] = {}
    sources: dict[str, list[str]] = {}
    for directory in searched_dirs(paths, user_config=user_config):
        for file in _module_files(directory):
            name = file.name[: -len(".module")] if file.name.endswith(".module") else file.name
            options = parse_config(file)
            existing = merged.setdefault(name, {})
            for key, value in options.items():
                existing.setdefault(key, value)
            sources.setdefault(name, []).append(str(file))
    modules = []
    for name, options in merged.items():
        library = options.get("module", "")
        if library:
            path: str | None = os.path.join(paths.module_dir, library)
        else:
            path = None
            if not options.get("remote") and not include_disabled:
                continue
        modules.append(RegisteredModule(name, path, options, tuple(sources[name])))
    modules.sort(key=lambda module: (-module.priority, module.name))
    return modules


def _stem(path: str) -> str:
    """``softhsm2`` for ``/usr/lib/softhsm/libsofthsm2.so``: the module name a
    URI's module-name means (no directory, ``lib`` prefix or suffix)."""
    name = os.path.basename(path)
    name = re.split(r"\.(?:so|dylib|dll)(?:\.|$)", name, maxsplit=1)[0]
    return name[3:] if name.startswith("lib") else name


def find_module(
    name: str, paths: P11KitPaths | None = None, *, user_config: bool | None = None
) -> RegisteredModule:
    """The provider called ``name`` (compared without regard to case): a
    registered module of that name, else one whose library is called so
    (``softhsm2`` for ``libsofthsm2.so``), else a library of that name in
    p11-kit's module directory.

    :raises ModuleNotFound: listing the directories searched and the
      modules found.
    """
    paths = paths or P11KitPaths.default()
    wanted = name.lower()
    modules = registered_modules(paths, user_config=user_config)
    disabled = []
    for by_library in (False, True):
        for module in modules:
            key = _stem(module.path or "") if by_library else module.name
            if key.lower() != wanted:
                continue
            if module.remote:
                disabled.append(
                    f"{module.name} is a 'remote:' module (a command keyward "
                    "cannot load; load it through p11-kit's proxy)"
                )
            elif module.path is None:
                disabled.append(f"{module.name} has no 'module:' ({', '.join(module.sources)})")
            elif not module.enabled_for():
                disabled.append(
                    f"{module.name} is not enabled for {program_name()} (enable-in/disable-in)"
                )
            else:
                return module
    for candidate in (f"{name}.so", f"lib{name}.so"):
        path = paths.module_dir / candidate
        if path.is_file():
            return RegisteredModule(name, str(path))
    searched = ", ".join(str(d) for d in searched_dirs(paths, user_config=user_config))
    known = ", ".join(m.name for m in modules) or "none"
    detail = f"; {'; '.join(disabled)}" if disabled else ""
    raise ModuleNotFound(
        f"No PKCS #11 module named {name!r}: searched p11-kit's module configuration in "
        f"{searched} (modules: {known}) and {paths.module_dir} for {name}.so and "
        f"lib{name}.so{detail}. Give the library's path instead, or register it with p11-kit."
    )


def resolve_registered(spec: str, paths: P11KitPaths | None = None) -> RegisteredModule:
    """The provider ``spec`` names: a path (anything with a ``/`` or an
    existing file) as it is, with no options, else a module name through
    :func:`find_module`, with its configured options (``x-init-reserved``).
    """
    if os.sep in spec or (os.altsep and os.altsep in spec) or os.path.isfile(spec):
        return RegisteredModule(_stem(spec), spec)
    return find_module(spec, paths)


def resolve_module(spec: str, paths: P11KitPaths | None = None) -> str:
    """A library path from ``spec``: a path (anything with a ``/`` or an
    existing file) as it is, else a module name through :func:`find_module`.
    """
    path = resolve_registered(spec, paths).path
    assert path is not None
    return path


def proxy_module_candidates(paths: P11KitPaths | None = None) -> list[str]:
    paths = paths or P11KitPaths.default()
    candidates = [f"{d}/p11-kit-proxy.so" for d in _lib_dirs()]
    candidates.append(str(paths.module_dir / "p11-kit-proxy.so"))
    return list(dict.fromkeys(candidates))


def default_module(
    environ: Mapping[str, str] | None = None, paths: P11KitPaths | None = None
) -> str:
    """The provider to use when none is named: ``$KEYWARD_MODULE`` (a path
    or a module name), else p11-kit's proxy module, which offers the slots
    of every registered provider.

    :raises ModuleNotFound: listing what was tried.
    """
    path = default_registered(environ, paths).path
    assert path is not None
    return path


def default_registered(
    environ: Mapping[str, str] | None = None, paths: P11KitPaths | None = None
) -> RegisteredModule:
    """:func:`default_module` with the options of a module named by
    ``$KEYWARD_MODULE`` (the proxy reads the configuration for itself).

    :raises ModuleNotFound: listing what was tried.
    """
    environ = os.environ if environ is None else environ
    named = environ.get(MODULE_ENVIRONMENT)
    if named:
        return resolve_registered(named, paths)
    candidates = proxy_module_candidates(paths)
    for candidate in candidates:
        if os.path.isfile(candidate):
            return RegisteredModule("p11-kit-proxy", candidate)
    raise ModuleNotFound(
        f"No PKCS #11 provider named: set {MODULE_ENVIRONMENT} to a provider library or "
        f"module name, or name one (module-name= or module-path= in the URI, --module for "
        f"the command). p11-kit's proxy module was not found either: looked for "
        f"{', '.join(candidates)}."
    )
