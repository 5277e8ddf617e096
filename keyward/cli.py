"""The ``keyward`` command: PKCS #11 tokens from a shell, on URIs throughout.

::

    keyward providers                                  # p11-kit's registered modules
    keyward tokens --module softhsm2                   # tokens, with their URIs
    keyward objects 'pkcs11:token=ca' --login          # objects: URI, class, key type, ...
    keyward generate 'pkcs11:token=ca;object=k' --key-type ec:p256
    keyward sign 'pkcs11:token=ca;object=k' -i file -o file.sig
    keyward verify 'pkcs11:token=ca;object=k' -i file --signature file.sig
    keyward export 'pkcs11:token=ca;object=k;type=public'   # PEM

The provider is ``--module`` (a path or a p11-kit module name), else the
URI's ``module-path`` / ``module-name``, else ``$KEYWARD_MODULE``, else
p11-kit's proxy module. The PIN comes from ``$KEYWARD_PIN`` (or the
variable ``--pin-env`` names), else the URI's ``pin-value`` / ``pin-source``,
else a prompt that does not echo. Every listing takes ``--json``. Errors are
one line on stderr, with the PKCS #11 error name, and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import base64
import getpass
import hashlib
import json
import os
import stat
import sys
from collections.abc import Callable, Iterator
from typing import IO, Any

from . import __version__, modules
from . import _command_signing as signing
from ._der import encode_oid as _der_oid
from .constants import Attribute, ObjectClass, ReturnValue, TokenFlag
from .exceptions import PKCS11Error
from .mechanisms import (
    KeyType,
    Mechanism,
    MLDSAParameterSet,
    MLKEMParameterSet,
    SLHDSAParameterSet,
)
from .uri import (
    PKCS11URI,
    URIError,
    find_objects,
    find_token,
    find_tokens,
    load_provider,
    read_pin_source,
)

__all__ = ["main"]

CHUNK = 64 * 1024
# Files smaller than this finish before a progress bar would be worth drawing.
PROGRESS_THRESHOLD = 4 * 1024 * 1024


class CommandError(Exception):
    """A failure the command reports in one line (exit status 1)."""


# --- providers, tokens, sessions ----------------------------------------------------------------


class Context:
    """What every command shares: its arguments, the loaded provider, the PIN."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.uri = PKCS11URI.parse(getattr(args, "uri", None) or "pkcs11:")
        self._lib: Any = None

    @property
    def lib(self) -> Any:
        if self._lib is None:
            self._lib = load_provider(self.uri, self.args.module)
        return self._lib

    def token(self) -> Any:
        return find_token(
            self.lib, self.uri, include_uninitialised=getattr(self.args, "all", False)
        )

    def pin(self) -> str:
        variable = self.args.pin_env
        if os.environ.get(variable):
            return os.environ[variable]
        if self.uri.pin_value is not None:
            return self.uri.pin_value
        if self.uri.pin_source is not None:
            return read_pin_source(self.uri.pin_source)
        return _ask_secret(
            "PIN: ", f"set {variable} or add pin-source=<file> to the URI", what="a PIN"
        )

    def session(self, *, login: bool, rw: bool = False) -> Any:
        token = self.token()
        if login and TokenFlag.LOGIN_REQUIRED in token.flags:
            return token.open(rw=rw, user_pin=self.pin())
        return token.open(rw=rw)

    def key_session(self, mixin: str, what: str, *, login: bool) -> tuple[Any, Any]:
        """A session and the one key the URI names that can do ``what``. Without
        ``login`` the key is looked for without logging in first, and with a login only
        when it is not found (secret keys are private objects)."""
        session = self.session(login=login)
        try:
            found = _keys(session, self.uri, mixin)
            if not found and not login and TokenFlag.LOGIN_REQUIRED in session.token.flags:
                session.close()
                session = None  # closed: a failed login below must not close it again
                session = self.session(login=True)
                found = _keys(session, self.uri, mixin)
            shown = self.uri.without_secrets
            if not found:
                raise CommandError(f"no key that may {what} matches {shown}")
            if len(found) > 1:
                raise CommandError(
                    f"{len(found)} keys that may {what} match {shown}: add id= or type="
                )
            return session, found[0]
        except BaseException:
            if session is not None:
                session.close()
            raise


def _has_terminal() -> bool:
    try:
        os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
    except OSError:
        return False
    return True


def _ask_secret(prompt: str, remedy: str, *, what: str, confirm: bool = False) -> str:
    """A secret typed on the terminal, not echoed; twice when ``confirm``."""
    if not _has_terminal():
        raise CommandError(f"{what} is needed and there is no terminal to ask on: {remedy}")
    # getpass asks on the terminal itself, with echo off (its fallback to an echoing stdin
    # cannot happen now that the terminal is known to open).
    secret = getpass.getpass(prompt)
    if confirm and getpass.getpass("Repeat it: ") != secret:
        raise CommandError(f"the two entries of {what} differ: nothing was changed")
    return secret


def _secret(variable: str, prompt: str, *, what: str, confirm: bool = False) -> str:
    """A secret from the environment variable ``variable``, else typed on the terminal."""
    if os.environ.get(variable):
        return os.environ[variable]
    return _ask_secret(prompt, f"set {variable}", what=what, confirm=confirm)


def _confirm(question: str, refusal: str) -> None:
    """Ask a yes/no question on the terminal; CommandError ``refusal`` unless answered yes."""
    if not _has_terminal():
        raise CommandError(refusal)
    # Unbuffered: a terminal cannot seek, which a buffered reader-writer would need.
    with open("/dev/tty", "r+b", buffering=0) as terminal:
        terminal.write(f"{question} [y/N] ".encode())
        answer = terminal.readline().decode(errors="replace").strip().lower()
    if answer not in ("y", "yes"):
        raise CommandError(f"nothing was done ({refusal})")


# --- formatting ---------------------------------------------------------------------------------


def _name(value: Any) -> str | None:
    if value is None:
        return None
    return getattr(value, "name", None) or hex(value)


def _flag_names(flags: Any) -> list[str]:
    return [member.name for member in type(flags) if member.value and member in flags]


def _emit(
    args: argparse.Namespace, rows: list[dict[str, Any]], text: Callable[[dict], str]
) -> None:
    if args.json:
        json.dump(rows, sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        for row in rows:
            sys.stdout.write(text(row) + "\n")


def _fields(row: dict[str, Any], names: list[str]) -> str:
    lines = [row["uri"]]
    for name in names:
        value = row.get(name)
        if value not in (None, "", []):
            if isinstance(value, bool):
                shown = "yes" if value else "no"
            else:
                shown = ", ".join(value) if isinstance(value, list) else value
            lines.append(f"    {name.replace('_', ' ')}: {shown}")
    return "\n".join(lines)


def _version(version: Any) -> str:
    return f"{version[0]}.{version[1]}"


# --- listings -----------------------------------------------------------------------------------


def cmd_providers(ctx: Context) -> int:
    rows = [module.to_json() for module in modules.registered_modules()]
    _emit(
        ctx.args,
        rows,
        lambda r: (
            f"{r['name']}: {r['path'] or '(switched off)'}"
            + ("" if r["enabled"] else "  (not enabled for this program)")
        ),
    )
    return 0


def cmd_info(ctx: Context) -> int:
    lib = ctx.lib
    row = {
        "uri": str(lib.uri),
        "path": lib.so,
        "manufacturer": lib.manufacturer_id,
        "description": lib.library_description,
        "library_version": _version(lib.library_version),
        "cryptoki_version": _version(lib.cryptoki_version),
    }
    if ctx.args.json:
        json.dump(row, sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        sys.stdout.write(
            _fields(
                row, ["path", "manufacturer", "description", "library_version", "cryptoki_version"]
            )
            + "\n"
        )
    return 0


def cmd_slots(ctx: Context) -> int:
    rows = []
    slots = ctx.lib.get_slots()
    if not slots:
        sys.stderr.write(f"keyward: {_no_slot_reason(ctx.lib)}\n")
    for slot in slots:
        if not ctx.uri.matches(slot):
            continue
        rows.append(
            {
                "uri": str(slot.uri),
                "slot_id": slot.slot_id,
                "description": slot.slot_description,
                "manufacturer": slot.manufacturer_id,
                "flags": _flag_names(slot.flags),
            }
        )
    _emit(ctx.args, rows, lambda r: _fields(r, ["slot_id", "description", "manufacturer", "flags"]))
    return 0


def _no_slot_reason(lib: Any) -> str:
    reason = f"the provider ({lib.so}) reported no slot at all"
    if "OpenSC" in (lib.manufacturer_id or ""):
        return (
            f"{reason}: OpenSC offers one slot per card reader; attach a reader and start the "
            "reader service (pcscd)"
        )
    return f"{reason}: check its configuration, or that its device or service is present"


def cmd_tokens(ctx: Context) -> int:
    rows = []
    for token in find_tokens(ctx.lib, ctx.uri, include_uninitialised=True):
        rows.append(
            {
                "uri": str(token.uri),
                "initialized": TokenFlag.TOKEN_INITIALIZED in token.flags,
                "label": token.label,
                "manufacturer": token.manufacturer_id,
                "model": token.model,
                "serial": token.uri.serial,
                "slot_id": token.slot.slot_id,
                "flags": _flag_names(token.flags),
            }
        )
    _emit(
        ctx.args,
        rows,
        lambda r: (
            _fields(r, ["label", "manufacturer", "model", "serial", "slot_id", "flags"])
            + ("" if r["initialized"] else "\n    not initialized: keyward init-token URI")
        ),
    )
    return 0


def cmd_mechanisms(ctx: Context) -> int:
    slot = ctx.token().slot
    rows = []
    for mechanism in sorted(slot.get_mechanisms(), key=int):
        info = slot.get_mechanism_info(mechanism)
        rows.append(
            {
                "mechanism": _name(mechanism),
                "code": int(mechanism),
                "min_key_length": info.min_key_length,
                "max_key_length": info.max_key_length,
                "flags": _flag_names(info.flags),
            }
        )
    _emit(
        ctx.args,
        rows,
        lambda r: (
            f"{r['mechanism']} (0x{r['code']:x}) keys {r['min_key_length']}-{r['max_key_length']}: "
            + " ".join(f.lower() for f in r["flags"])
        ),
    )
    return 0


_CAPABILITIES = (
    ("EncryptMixin", "encrypt"),
    ("DecryptMixin", "decrypt"),
    ("SignMixin", "sign"),
    ("VerifyMixin", "verify"),
    ("WrapMixin", "wrap"),
    ("UnwrapMixin", "unwrap"),
    ("DeriveMixin", "derive"),
    ("EncapsulateMixin", "encapsulate"),
    ("DecapsulateMixin", "decapsulate"),
)


def _object_row(obj: Any) -> dict[str, Any]:
    from . import types

    values = obj.get_attributes([Attribute.CLASS, Attribute.LABEL, Attribute.ID])
    row: dict[str, Any] = {
        "uri": str(obj.uri),
        "class": _name(values.get(Attribute.CLASS)),
        "label": values.get(Attribute.LABEL),
        "id": bytes(values.get(Attribute.ID) or b"").hex(),
    }
    if isinstance(obj, types.Key):
        row["key_type"] = _name(obj.key_type)
        row["key_length"] = obj.key_length
        if obj.key_type in (KeyType.EC, KeyType.EC_EDWARDS, KeyType.EC_MONTGOMERY):
            row["curve"] = _curve_name(obj)
    if isinstance(obj, (types.PrivateKey, types.SecretKey)):
        row.update(_protection(obj))
    row["capabilities"] = [
        name for mixin, name in _CAPABILITIES if isinstance(obj, getattr(types, mixin))
    ]
    return row


# Curve names as openssl and p11tool write them.
_CURVE_NAMES = {
    "1.2.840.10045.3.1.7": "secp256r1",
    "1.3.132.0.34": "secp384r1",
    "1.3.132.0.35": "secp521r1",
    "1.3.132.0.10": "secp256k1",
    "1.3.36.3.3.2.8.1.1.7": "brainpoolP256r1",
    "1.3.36.3.3.2.8.1.1.11": "brainpoolP384r1",
    "1.3.36.3.3.2.8.1.1.13": "brainpoolP512r1",
    "1.3.101.110": "x25519",
    "1.3.101.111": "x448",
    "1.3.101.112": "ed25519",
    "1.3.101.113": "ed448",
}
# Edwards and Montgomery keys may name their curve by a PrintableString instead of an OID.
_CURVE_STRINGS = {
    b"edwards25519": "ed25519",
    b"edwards448": "ed448",
    b"curve25519": "x25519",
    b"curve448": "x448",
}


def _curve_name(key: Any) -> str | None:
    from . import _der

    try:
        params = bytes(key[Attribute.EC_PARAMS])
    except PKCS11Error:
        return None
    try:
        oid = _der.decode_oid(params)
    except ValueError:
        try:
            return _CURVE_STRINGS.get(_der.read_tlv(params)[1], params.hex())
        except ValueError:
            return params.hex()
    return _CURVE_NAMES.get(oid, oid)


def _protection(key: Any) -> dict[str, bool]:
    """Sensitive, extractable and (private keys) always-authenticate, as far as the token
    tells them."""
    names = {
        Attribute.SENSITIVE: "sensitive",
        Attribute.EXTRACTABLE: "extractable",
        Attribute.ALWAYS_AUTHENTICATE: "always_authenticate",
    }
    values = key.get_attributes(list(names))
    return {
        name: bool(values[attribute]) for attribute, name in names.items() if attribute in values
    }


def cmd_objects(ctx: Context) -> int:
    with ctx.session(login=ctx.args.login) as session:
        rows = [_object_row(obj) for obj in find_objects(session, ctx.uri)]
    _emit(
        ctx.args,
        rows,
        lambda r: _fields(
            r,
            ["class", "key_type", "key_length", "curve", "label", "id", "capabilities"]
            + ["sensitive", "extractable", "always_authenticate"],
        ),
    )
    return 0


# --- key generation -----------------------------------------------------------------------------

_P256, _P384, _P521 = (
    _der_oid(oid) for oid in ("1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35")
)
_CURVES = {
    "p256": _P256,
    "secp256r1": _P256,
    "p384": _P384,
    "secp384r1": _P384,
    "p521": _P521,
    "secp521r1": _P521,
}
ED25519_PARAMS = _der_oid("1.3.101.112")


# Post-quantum key pairs: the key type, the parameter set's enumeration and the default set.
_PARAMETER_SETS: dict[str, tuple[KeyType, type[Any], str]] = {
    "ml-dsa": (KeyType.ML_DSA, MLDSAParameterSet, "65"),
    "ml-kem": (KeyType.ML_KEM, MLKEMParameterSet, "768"),
    "slh-dsa": (KeyType.SLH_DSA, SLHDSAParameterSet, "sha2-128s"),
}

KEY_TYPES_HELP = (
    "rsa:BITS (default 2048), ec:p256|p384|p521, ed25519, aes:BITS (default 256), "
    "ml-dsa:44|65|87 (default 65), ml-kem:512|768|1024 (default 768), "
    "slh-dsa:SET (sha2-128s default, shake-256f ...)"
)


def _parameter_set(kind: str, size: str) -> tuple[KeyType, Any]:
    key_type, enumeration, default = _PARAMETER_SETS[kind]
    prefix = "" if kind == "slh-dsa" else f"{kind.replace('-', '_').upper()}_"
    name = prefix + (size or default).replace("-", "_").upper()
    try:
        return key_type, enumeration[name]
    except KeyError:
        sets = ", ".join(
            member.name.removeprefix(prefix).lower().replace("_", "-") for member in enumeration
        )
        raise CommandError(f"unknown {kind} parameter set {size!r}: one of {sets}") from None


def cmd_generate(ctx: Context) -> int:
    kind, _, size = ctx.args.key_type.lower().partition(":")
    label, key_id = ctx.uri.object, ctx.uri.id
    options = {"label": label, "id": key_id, "store": not ctx.args.session_only}
    if kind in _PARAMETER_SETS:
        key_type, parameter_set = _parameter_set(kind, size)
    elif kind == "ec" and size and size not in _CURVES:
        raise CommandError(f"unknown curve {size!r}: one of {', '.join(_CURVES)}")
    elif kind not in ("rsa", "ec", "ed25519", "aes"):
        raise CommandError(f"unknown key type {ctx.args.key_type!r}: {KEY_TYPES_HELP}")
    with ctx.session(login=True, rw=True) as session:
        if kind == "rsa":
            made = session.generate_keypair(KeyType.RSA, int(size or 2048), **options)
        elif kind == "ec":
            made = session.generate_keypair(
                KeyType.EC,
                public_template={Attribute.EC_PARAMS: _CURVES[size or "p256"]},
                **options,
            )
        elif kind == "ed25519":
            made = session.generate_keypair(
                KeyType.EC_EDWARDS, public_template={Attribute.EC_PARAMS: ED25519_PARAMS}, **options
            )
        elif kind == "aes":
            made = (session.generate_key(KeyType.AES, int(size or 256), **options),)
        else:
            made = session.generate_keypair(
                key_type, public_template={Attribute.PARAMETER_SET: parameter_set}, **options
            )
        for obj in made:
            sys.stdout.write(f"{obj.uri}\n")
    return 0


# --- data operations ----------------------------------------------------------------------------


class Progress:
    """A progress bar on stderr, drawn only when stdout and stderr are terminals and
    the input is large enough to be worth it."""

    def __init__(self, total: int | None) -> None:
        self.total = total
        self.done = 0
        self.shown = bool(
            total and total >= PROGRESS_THRESHOLD and sys.stdout.isatty() and sys.stderr.isatty()
        )
        self._last = -1

    def advance(self, count: int) -> None:
        self.done += count
        if not self.shown or not self.total:
            return
        percent = min(100, self.done * 100 // self.total)
        if percent == self._last:
            return
        self._last = percent
        filled = percent * 30 // 100
        sys.stderr.write(
            f"\r[{'#' * filled}{' ' * (30 - filled)}] {percent:3d}% "
            f"{self.done / 2**20:.1f}/{self.total / 2**20:.1f} MiB"
        )
        sys.stderr.flush()

    def finish(self) -> None:
        if self.shown and self._last >= 0:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _open_input(path: str) -> tuple[IO[bytes], int | None]:
    """The input stream and its size when known (a regular file, also as stdin)."""
    if path == "-":
        stream = sys.stdin.buffer
    else:
        stream = open(path, "rb")  # noqa: SIM115 - closed by the caller
    try:
        status = os.fstat(stream.fileno())
        size = status.st_size if stat.S_ISREG(status.st_mode) else None
    except (OSError, ValueError):
        size = None
    return stream, size


def _chunks(stream: IO[bytes], progress: Progress) -> Iterator[bytes]:
    while True:
        chunk = stream.read(CHUNK)
        if not chunk:
            return
        progress.advance(len(chunk))
        yield chunk


def _write_output(path: str, data: bytes | Iterator[bytes]) -> None:
    out = sys.stdout.buffer if path == "-" else open(path, "wb")  # noqa: SIM115
    try:
        for piece in [data] if isinstance(data, (bytes, bytearray)) else data:
            out.write(piece)
        out.flush()
    finally:
        if out is not sys.stdout.buffer:
            out.close()


def _mechanism(name: str | None) -> Mechanism | None:
    if name is None:
        return None
    key = name.upper().replace("-", "_")
    key = key[4:] if key.startswith("CKM_") else key
    try:
        return Mechanism[key]
    except KeyError:
        try:
            return Mechanism(int(name, 0))
        except ValueError:
            raise CommandError(
                f"unknown mechanism {name!r}: give a name such as SHA256_RSA_PKCS or a number"
            ) from None


def _keys(session: Any, uri: PKCS11URI, mixin: str) -> list[Any]:
    """The objects the URI names that have the capability ``mixin``."""
    from . import types

    return [obj for obj in find_objects(session, uri) if isinstance(obj, getattr(types, mixin))]


def _stream(path: str, use: Callable[[Iterator[bytes]], Any]) -> Any:
    """``use`` applied to the input's chunks, with a progress bar where one is shown."""
    stream, size = _open_input(path)
    progress = Progress(size)
    try:
        return use(_chunks(stream, progress))
    finally:
        progress.finish()
        if stream is not sys.stdin.buffer:
            stream.close()


def _read_all(path: str) -> bytes:
    return _stream(path, b"".join)


def _write_bytes(args: argparse.Namespace, data: bytes) -> None:
    """Bytes written as they are, or as one line of hex with ``--hex``."""
    _write_output(args.output, f"{data.hex()}\n".encode() if args.hex else data)


def _signing_plan(key: Any, mechanism: Mechanism | None) -> signing.Plan:
    try:
        available = key.session.token.slot.get_mechanisms()
    except PKCS11Error:
        available = set()
    try:
        return signing.plan(key, mechanism, available)
    except ValueError as exc:
        raise CommandError(str(exc)) from None


def cmd_sign(ctx: Context) -> int:
    mechanism = _mechanism(ctx.args.mechanism)
    session, key = ctx.key_session("SignMixin", "sign", login=True)
    with session:
        plan = _signing_plan(key, mechanism)
        signature = _stream(ctx.args.input, lambda chunks: plan.run(chunks, key.sign))
        signature = signing.signature_from_token(key, signature, ctx.args.signature_format)
    _write_bytes(ctx.args, signature)
    return 0


def cmd_verify(ctx: Context) -> int:
    mechanism = _mechanism(ctx.args.mechanism)
    with open(ctx.args.signature, "rb") as signature_file:
        given = signature_file.read()
    session, key = ctx.key_session("VerifyMixin", "verify", login=False)
    with session:
        plan = _signing_plan(key, mechanism)
        signature = signing.signature_to_token(key, given, ctx.args.signature_format)
        valid = signature is not None and _stream(
            ctx.args.input,
            lambda chunks: plan.run(
                chunks, lambda data, **keywords: key.verify(data, signature, **keywords)
            ),
        )
    if not ctx.args.quiet:
        sys.stdout.write("Signature OK\n" if valid else "Signature invalid\n")
    return 0 if valid else 1


def _crypt(ctx: Context, mixin: str, what: str) -> int:
    mechanism = _mechanism(ctx.args.mechanism)
    session, key = ctx.key_session(mixin, what, login=what == "decrypt")
    with session:
        operation = getattr(key, what)
        if key.key_type == KeyType.RSA:
            # RSA takes one block: no streaming.
            _write_output(
                ctx.args.output, operation(_read_all(ctx.args.input), mechanism=mechanism)
            )
        else:
            _stream(
                ctx.args.input,
                lambda chunks: _write_output(
                    ctx.args.output, operation(chunks, mechanism=mechanism)
                ),
            )
    return 0


def cmd_encrypt(ctx: Context) -> int:
    return _crypt(ctx, "EncryptMixin", "encrypt")


def cmd_decrypt(ctx: Context) -> int:
    return _crypt(ctx, "DecryptMixin", "decrypt")


def cmd_digest(ctx: Context) -> int:
    mechanism = _mechanism(ctx.args.mechanism) or Mechanism.SHA256
    with ctx.session(login=False) as session:
        digest = _stream(ctx.args.input, lambda chunks: session.digest(chunks, mechanism=mechanism))
    _write_bytes(ctx.args, digest)
    return 0


# --- export -------------------------------------------------------------------------------------


def _public_key_pem(key: Any) -> bytes:
    """SubjectPublicKeyInfo PEM of a public key object, through keyward.crypto."""
    try:
        from .crypto import public_key_info
    except ImportError:
        raise CommandError(
            "exporting a public key needs the cryptography package: "
            "pip install 'keyward[cryptography]'"
        ) from None
    try:
        return public_key_info(key, pem=True)
    except TypeError as exc:
        raise CommandError(f"cannot export this public key: {exc}") from None


def _pem(kind: str, der: bytes) -> str:
    body = base64.encodebytes(der).decode().replace("\n", "")
    lines = [body[i : i + 64] for i in range(0, len(body), 64)]
    return f"-----BEGIN {kind}-----\n" + "\n".join(lines) + f"\n-----END {kind}-----\n"


def cmd_export(ctx: Context) -> int:
    with ctx.session(login=False) as session:
        found = [
            obj
            for obj in find_objects(session, ctx.uri)
            if obj.object_class in (ObjectClass.PUBLIC_KEY, ObjectClass.CERTIFICATE)
        ]
        shown = ctx.uri.without_secrets
        if not found:
            raise CommandError(f"no public key or certificate matches {shown}")
        if len(found) > 1:
            raise CommandError(
                f"{len(found)} public keys or certificates match {shown}: add "
                "type=public or type=cert"
            )
        obj = found[0]
        if obj.object_class == ObjectClass.CERTIFICATE:
            pem = _pem("CERTIFICATE", bytes(obj[Attribute.VALUE])).encode()
        else:
            pem = _public_key_pem(obj)
    _write_output(ctx.args.output, pem)
    return 0


# --- token chores -------------------------------------------------------------------------------


def cmd_init_token(ctx: Context) -> int:
    token = find_token(ctx.lib, ctx.uri, include_uninitialised=True)
    initialised = TokenFlag.TOKEN_INITIALIZED in token.flags
    if initialised and not ctx.args.yes:
        _confirm(
            f"Initialise {token.uri} again, destroying every object on it?",
            "the token is initialised: add --yes to initialise it again, which destroys "
            "every object on it",
        )
    # A new token takes the SO PIN given now: typed twice. An initialised one checks it.
    so_pin = _secret(
        ctx.args.so_pin_env,
        "SO PIN: " if initialised else "New SO PIN: ",
        what="the SO PIN",
        confirm=not initialised,
    )
    slot = token.slot
    slot.init_token(so_pin, ctx.args.label)
    sys.stdout.write(f"{slot.get_token().uri}\n")
    return 0


def cmd_init_pin(ctx: Context) -> int:
    token = ctx.token()
    so_pin = _secret(ctx.args.so_pin_env, "SO PIN: ", what="the SO PIN")
    new_pin = _secret(ctx.args.new_pin_env, "New user PIN: ", what="the new user PIN", confirm=True)
    with token.open(rw=True, so_pin=so_pin) as session:
        session.init_pin(new_pin)
    return 0


def cmd_change_pin(ctx: Context) -> int:
    token = ctx.token()
    if ctx.args.so:
        old_pin = _secret(ctx.args.so_pin_env, "SO PIN: ", what="the SO PIN")
        credentials = {"so_pin": old_pin}
    else:
        old_pin = ctx.pin()
        credentials = {"user_pin": old_pin}
    who = "SO" if ctx.args.so else "user"
    new_pin = _secret(
        ctx.args.new_pin_env, f"New {who} PIN: ", what=f"the new {who} PIN", confirm=True
    )
    with token.open(rw=True, **credentials) as session:
        session.set_pin(old_pin, new_pin)
    return 0


def cmd_random(ctx: Context) -> int:
    if ctx.args.count < 1:
        raise CommandError(f"give a number of bytes of at least 1, not {ctx.args.count}")
    with ctx.session(login=False) as session:
        data = session.generate_random(ctx.args.count * 8)
    _write_bytes(ctx.args, data)
    return 0


def cmd_delete(ctx: Context) -> int:
    with ctx.session(login=True, rw=True) as session:
        found = find_objects(session, ctx.uri)
        shown = ctx.uri.without_secrets
        if not found:
            raise CommandError(f"no object matches {shown}")
        uris = [str(obj.uri) for obj in found]
        if len(found) > 1 and not ctx.args.yes:
            sys.stderr.write("".join(f"  {uri}\n" for uri in uris))
            _confirm(
                f"Delete these {len(found)} objects?",
                f"{len(found)} objects match {shown}: add --yes to delete them all, or "
                "object=, id= or type= to single one out",
            )
        for obj, uri in zip(found, uris, strict=True):
            obj.destroy()
            sys.stdout.write(f"deleted {uri}\n")
    return 0


def _crypto() -> Any:
    try:
        from . import crypto
    except ImportError:
        raise CommandError(
            "this command needs the cryptography package: pip install 'keyward[cryptography]'"
        ) from None
    return crypto


def _load_file(data: bytes) -> tuple[str, Any]:
    """("private" | "public" | "cert", the cryptography object) of a PEM or DER file."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization

    pem = data.lstrip().startswith(b"-----BEGIN")
    loaders: list[tuple[str, Callable[[bytes], Any]]] = [
        ("cert", x509.load_pem_x509_certificate if pem else x509.load_der_x509_certificate),
        (
            "private",
            lambda raw: (
                serialization.load_pem_private_key if pem else serialization.load_der_private_key
            )(raw, password=None),
        ),
        (
            "public",
            serialization.load_pem_public_key if pem else serialization.load_der_public_key,
        ),
    ]
    for kind, load in loaders:
        try:
            return kind, load(data)
        except TypeError as exc:
            if "encrypted" in str(exc):
                raise CommandError(
                    "the private key is encrypted: decrypt it first "
                    "(openssl pkey -in KEY -out PLAIN.pem) and import that"
                ) from None
        except ValueError:
            continue
    raise CommandError(
        "the input is no PEM or DER private key, public key or X.509 certificate "
        "that cryptography reads"
    )


def _key_id(public_key: Any) -> bytes:
    """SHA-1 of the public key's SubjectPublicKeyInfo: the ID a key pair and its certificate
    share when the URI gives none."""
    from cryptography.hazmat.primitives import serialization

    info = public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    return hashlib.sha1(info).digest()


def cmd_import(ctx: Context) -> int:
    crypto = _crypto()
    kind, value = _load_file(_read_all(ctx.args.input))
    public = value.public_key() if kind in ("private", "cert") else value
    options = {"label": ctx.uri.object, "id": ctx.uri.id or _key_id(public), "store": True}
    with ctx.session(login=True, rw=True) as session:
        if kind == "private":
            made = crypto.import_key_pair(session, value, **options)
        elif kind == "public":
            made = (crypto.import_key(session, value, **options),)
        else:
            made = (crypto.import_certificate(session, value, **options),)
        for obj in made:
            sys.stdout.write(f"{obj.uri}\n")
    return 0


def cmd_cert(ctx: Context) -> int:
    import datetime
    import secrets

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization

    crypto = _crypto()
    try:
        subject = x509.Name.from_rfc4514_string(ctx.args.subject)
    except ValueError as exc:
        raise CommandError(
            f"bad --subject {ctx.args.subject!r}: {exc} (write CN=name,O=org)"
        ) from None
    session, key = ctx.key_session("SignMixin", "sign", login=True)
    with session:
        # The public half named by the same URI, for keys without an ID to find it by.
        halves = find_objects(session, ctx.uri.replace(type=ObjectClass.PUBLIC_KEY))
        signer = crypto.token_private_key(key, halves[0] if len(halves) == 1 else None)
        algorithm = None if key.key_type == KeyType.EC_EDWARDS else hashes.SHA256()
        if ctx.args.csr:
            request = x509.CertificateSigningRequestBuilder().subject_name(subject)
            pem = request.sign(signer, algorithm).public_bytes(serialization.Encoding.PEM)
        else:
            now = datetime.datetime.now(datetime.UTC)
            public = signer.public_key()
            certificate = (
                x509.CertificateBuilder()
                .subject_name(subject)
                .issuer_name(subject)
                .public_key(public)
                .serial_number(secrets.randbits(127) + 1)
                .not_valid_before(now - datetime.timedelta(minutes=5))
                .not_valid_after(now + datetime.timedelta(days=ctx.args.days))
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
                .sign(signer, algorithm)
            )
            pem = certificate.public_bytes(serialization.Encoding.PEM)
    _write_output(ctx.args.output, pem)
    return 0


# --- the parser ---------------------------------------------------------------------------------


CRYPT_DEFAULTS_HELP = (
    "Default mechanism per key type: AES AES_CBC_PAD (a random IV from the token, written in "
    "front of the ciphertext and taken off again to decrypt), DES3 DES3_CBC_PAD (the same), "
    "RSA RSA_PKCS_OAEP with SHA-1 and MGF1-SHA-1, no label (one block: the input is read whole)."
)

BYTES_HELP = (
    "Output rule of every command that writes bytes (sign, digest, random): raw bytes by "
    "default, one line of lower-case hex with --hex (as openssl's -binary and -hex)."
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="keyward",
        description="Use PKCS #11 tokens (smart cards, HSMs, software tokens) from a shell. "
        "Tokens, keys and providers are named by PKCS #11 URIs (RFC 7512).",
        epilog="The provider: --module, else the URI's module-path/module-name, else "
        "$KEYWARD_MODULE, else p11-kit's proxy module. The PIN: $KEYWARD_PIN (or --pin-env), "
        "else the URI's pin-value/pin-source, else a prompt.",
    )
    parser.add_argument("--version", action="version", version=f"keyward {__version__}")
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--module", "-m", help="provider library path or p11-kit module name")
    common.add_argument(
        "--pin-env",
        default="KEYWARD_PIN",
        metavar="VARIABLE",
        help="environment variable holding the PIN (default KEYWARD_PIN)",
    )
    common.add_argument(
        "--all",
        action="store_true",
        help="also match tokens that are not initialised (left out unless the URI gives "
        "token=, serial= or slot-id=)",
    )
    listing = argparse.ArgumentParser(add_help=False)
    listing.add_argument("--json", action="store_true", help="print JSON")

    def uri_argument(sub: argparse.ArgumentParser, required: bool) -> None:
        if required:
            sub.add_argument("uri", help="PKCS #11 URI, e.g. 'pkcs11:token=ca;object=key'")
        else:
            sub.add_argument(
                "uri",
                nargs="?",
                default="pkcs11:",
                help="PKCS #11 URI that selects (default: everything)",
            )

    def bytes_arguments(sub: argparse.ArgumentParser) -> None:
        form = sub.add_mutually_exclusive_group()
        form.add_argument(
            "--binary",
            dest="hex",
            action="store_false",
            default=False,
            help="write raw bytes (the default)",
        )
        form.add_argument("--hex", action="store_true", help="write one line of hex")

    def data_arguments(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--input", "-i", default="-", help="input file (default stdin)")
        sub.add_argument("--output", "-o", default="-", help="output file (default stdout)")
        sub.add_argument("--mechanism", help="PKCS #11 mechanism, e.g. SHA256_RSA_PKCS")

    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    sub = commands.add_parser(
        "providers", parents=[listing], help="list the providers p11-kit registers"
    )
    sub.set_defaults(run=cmd_providers, module=None, pin_env="KEYWARD_PIN")
    for name, run, help_text in (
        ("info", cmd_info, "show the provider library's information"),
        ("slots", cmd_slots, "list slots"),
        ("tokens", cmd_tokens, "list tokens"),
    ):
        sub = commands.add_parser(name, parents=[common, listing], help=help_text)
        uri_argument(sub, required=False)
        sub.set_defaults(run=run)
    sub = commands.add_parser(
        "mechanisms",
        parents=[common, listing],
        help="list a token's mechanisms with key sizes and flags",
    )
    uri_argument(sub, required=False)
    sub.set_defaults(run=cmd_mechanisms)
    sub = commands.add_parser(
        "objects",
        parents=[common, listing],
        help="list objects: URI, class, key type and size, label, id, capabilities",
    )
    uri_argument(sub, required=False)
    sub.add_argument("--login", action="store_true", help="log in to see private objects")
    sub.set_defaults(run=cmd_objects)
    sub = commands.add_parser(
        "generate", parents=[common], help="generate a key or key pair (label and id from the URI)"
    )
    uri_argument(sub, required=True)
    sub.add_argument("--key-type", "-t", required=True, help=KEY_TYPES_HELP)
    sub.add_argument(
        "--session-only",
        action="store_true",
        help="make session keys, gone when the command ends (default: stored on the token)",
    )
    sub.set_defaults(run=cmd_generate)
    for name, run, help_text in (
        ("sign", cmd_sign, "sign data with a private or secret key"),
        ("verify", cmd_verify, "verify a signature: prints Signature OK (exit 0) or invalid (1)"),
        ("encrypt", cmd_encrypt, "encrypt data"),
        ("decrypt", cmd_decrypt, "decrypt data"),
        ("digest", cmd_digest, "digest data on the token (default SHA256)"),
    ):
        epilog = None
        if name in ("sign", "verify"):
            epilog = signing.DEFAULTS_HELP
        if name in ("encrypt", "decrypt"):
            epilog = CRYPT_DEFAULTS_HELP
        if name in ("sign", "digest"):
            epilog = " ".join(filter(None, [epilog, BYTES_HELP]))
        sub = commands.add_parser(name, parents=[common], help=help_text, epilog=epilog)
        uri_argument(sub, required=name != "digest")
        data_arguments(sub)
        if name in ("sign", "verify"):
            sub.add_argument(
                "--signature-format",
                choices=signing.SIGNATURE_FORMATS,
                default="raw",
                help="ECDSA and DSA signatures as r||s (raw, the PKCS #11 form, default) or as "
                "DER SEQUENCE {r, s} (der, what openssl reads and writes); RSA, EdDSA, ML-DSA "
                "and SLH-DSA signatures have one form",
            )
        if name == "verify":
            sub.add_argument("--signature", "-s", required=True, help="signature file")
            sub.add_argument(
                "--quiet", "-q", action="store_true", help="print nothing: the exit status tells"
            )
        if name in ("sign", "digest"):
            bytes_arguments(sub)
        sub.set_defaults(run=run)
    sub = commands.add_parser(
        "export", parents=[common], help="export a public key or certificate as PEM"
    )
    uri_argument(sub, required=True)
    sub.add_argument("--output", "-o", default="-", help="output file (default stdout)")
    sub.set_defaults(run=cmd_export)
    add_chores(commands, common, uri_argument, bytes_arguments)
    return parser


def add_chores(
    commands: Any,
    common: argparse.ArgumentParser,
    uri_argument: Callable[[argparse.ArgumentParser, bool], None],
    bytes_arguments: Callable[[argparse.ArgumentParser], None],
) -> None:
    """The token chores: PINs, initialisation, import, deletion, certificates, random."""
    so_pin = argparse.ArgumentParser(add_help=False)
    so_pin.add_argument(
        "--so-pin-env",
        default="KEYWARD_SO_PIN",
        metavar="VARIABLE",
        help="environment variable holding the SO PIN (default KEYWARD_SO_PIN; else a prompt)",
    )
    new_pin = argparse.ArgumentParser(add_help=False)
    new_pin.add_argument(
        "--new-pin-env",
        default="KEYWARD_NEW_PIN",
        metavar="VARIABLE",
        help="environment variable holding the new PIN (default KEYWARD_NEW_PIN; else a "
        "prompt, twice)",
    )
    sure = argparse.ArgumentParser(add_help=False)
    sure.add_argument("--yes", "-y", action="store_true", help="do not ask before destroying")

    sub = commands.add_parser(
        "init-token",
        parents=[common, so_pin, sure],
        help="initialise a token: label and SO PIN (destroys its objects)",
        epilog="The URI is one `keyward tokens` prints; uninitialised tokens are matched too. "
        "A new token takes the SO PIN given (typed twice at a prompt); an initialised one asks "
        "before it is wiped and checks its SO PIN. Set the user PIN next with init-pin.",
    )
    uri_argument(sub, True)
    sub.add_argument("--label", required=True, help="the token's new label (up to 32 bytes)")
    sub.set_defaults(run=cmd_init_token)

    sub = commands.add_parser(
        "init-pin",
        parents=[common, so_pin, new_pin],
        help="set the user PIN (the SO logs in)",
    )
    uri_argument(sub, True)
    sub.set_defaults(run=cmd_init_pin)

    sub = commands.add_parser(
        "change-pin",
        parents=[common, so_pin, new_pin],
        help="change the user PIN (or the SO PIN with --so)",
        epilog="The current PIN comes as for every command ($KEYWARD_PIN, the URI, a prompt); "
        "with --so from --so-pin-env or a prompt.",
    )
    uri_argument(sub, True)
    sub.add_argument("--so", action="store_true", help="change the SO PIN")
    sub.set_defaults(run=cmd_change_pin)

    sub = commands.add_parser(
        "import",
        parents=[common],
        help="store a PEM or DER private key (with its public key), public key or certificate",
        epilog="Label and ID from the URI's object= and id=; without id= the ID is the SHA-1 of "
        "the public key (SubjectPublicKeyInfo), so a key pair and its certificate share it. "
        "Private keys become sensitive and not extractable. Needs the cryptography package.",
    )
    uri_argument(sub, True)
    sub.add_argument("--input", "-i", default="-", help="the file (default stdin)")
    sub.set_defaults(run=cmd_import)

    sub = commands.add_parser(
        "delete",
        parents=[common, sure],
        help="destroy the objects a URI names (asks before more than one)",
    )
    uri_argument(sub, True)
    sub.set_defaults(run=cmd_delete)

    sub = commands.add_parser(
        "cert",
        parents=[common],
        help="a self-signed certificate, or with --csr a request, signed by a token key (PEM)",
        epilog="RSA keys sign with SHA-256 PKCS #1 v1.5, EC keys with ECDSA-SHA-256, Ed25519 "
        "with EdDSA. The self-signed certificate is a CA (basic constraints CA:TRUE). Store it "
        "beside its key with `keyward import`. Needs the cryptography package.",
    )
    uri_argument(sub, True)
    sub.add_argument("--subject", required=True, help="subject, e.g. 'CN=My CA,O=Example'")
    sub.add_argument("--csr", action="store_true", help="write a certificate signing request")
    sub.add_argument(
        "--days", type=int, default=365, help="validity of the certificate (default 365)"
    )
    sub.add_argument("--output", "-o", default="-", help="output file (default stdout)")
    sub.set_defaults(run=cmd_cert)

    sub = commands.add_parser(
        "random", parents=[common], help="random bytes from the token's generator"
    )
    uri_argument(sub, False)
    sub.add_argument("count", type=int, metavar="BYTES", help="how many bytes")
    sub.add_argument("--output", "-o", default="-", help="output file (default stdout)")
    bytes_arguments(sub)
    sub.set_defaults(run=cmd_random)


def _error_text(exc: BaseException) -> str:
    text = str(exc) or type(exc).__name__
    rv = getattr(exc, "rv", None)
    if isinstance(exc, PKCS11Error) and rv is not None:
        try:
            name = "CKR_" + ReturnValue(rv).name
        except ValueError:
            name = hex(rv)
        if name not in text:
            text = f"{text} ({name})"
        if exc.function is not None:
            text = f"{text} in {exc.function}"
    elif isinstance(exc, OSError) and exc.filename is not None:
        text = f"{exc.strerror or exc}: {exc.filename}"
    return " ".join(text.split())


def main(argv: list[str] | None = None) -> int:
    """Run the command; returns the exit status (0 success, 1 failure, 2 usage)."""
    args = build_parser().parse_args(argv)
    try:
        return args.run(Context(args))
    except KeyboardInterrupt:
        sys.stderr.write("keyward: interrupted\n")
        return 130
    except BrokenPipeError:
        # The reader went away (`keyward ... | head`): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (
        PKCS11Error,
        CommandError,
        URIError,
        modules.ModuleNotFound,
        modules.ModuleConfigError,
        OSError,
        ValueError,
        TypeError,
    ) as exc:
        sys.stderr.write(f"keyward: error: {_error_text(exc)}\n")
        return 1


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
