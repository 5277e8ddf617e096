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

from . import modules
from ._der import encode_oid as _der_oid
from .constants import Attribute, ObjectClass, ReturnValue, TokenFlag
from .exceptions import PKCS11Error
from .mechanisms import KeyType, Mechanism
from .uri import (
    PKCS11URI,
    URIError,
    find_objects,
    find_token,
    find_tokens,
    provider_path,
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
            from . import lib

            self._lib = lib(provider_path(self.uri, self.args.module))
        return self._lib

    def token(self) -> Any:
        return find_token(self.lib, self.uri)

    def pin(self) -> str:
        variable = self.args.pin_env
        if os.environ.get(variable):
            return os.environ[variable]
        if self.uri.pin_value is not None:
            return self.uri.pin_value
        if self.uri.pin_source is not None:
            return read_pin_source(self.uri.pin_source)
        try:
            os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
        except OSError:
            raise CommandError(
                f"a PIN is needed and there is no terminal to ask on: set {variable} or "
                "add pin-source=<file> to the URI"
            ) from None
        # getpass asks on the terminal itself, with echo off (its fallback to an echoing
        # stdin cannot happen now that the terminal is known to open).
        return getpass.getpass("PIN: ")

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
    for slot in ctx.lib.get_slots():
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


def cmd_tokens(ctx: Context) -> int:
    rows = []
    for token in find_tokens(ctx.lib, ctx.uri):
        rows.append(
            {
                "uri": str(token.uri),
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
        lambda r: _fields(r, ["label", "manufacturer", "model", "serial", "slot_id", "flags"]),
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
    row["capabilities"] = [
        name for mixin, name in _CAPABILITIES if isinstance(obj, getattr(types, mixin))
    ]
    return row


def cmd_objects(ctx: Context) -> int:
    with ctx.session(login=ctx.args.login) as session:
        rows = [_object_row(obj) for obj in find_objects(session, ctx.uri)]
    _emit(
        ctx.args,
        rows,
        lambda r: _fields(r, ["class", "key_type", "key_length", "label", "id", "capabilities"]),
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


def cmd_generate(ctx: Context) -> int:
    kind, _, size = ctx.args.key_type.lower().partition(":")
    label, key_id = ctx.uri.object, ctx.uri.id
    options = {"label": label, "id": key_id, "store": not ctx.args.session_only}
    with ctx.session(login=True, rw=True) as session:
        if kind == "rsa":
            made = session.generate_keypair(KeyType.RSA, int(size or 2048), **options)
        elif kind == "ec":
            curve = _CURVES.get(size or "p256")
            if curve is None:
                raise CommandError(f"unknown curve {size!r}: one of {', '.join(_CURVES)}")
            made = session.generate_keypair(
                KeyType.EC, public_template={Attribute.EC_PARAMS: curve}, **options
            )
        elif kind == "ed25519":
            made = session.generate_keypair(
                KeyType.EC_EDWARDS, public_template={Attribute.EC_PARAMS: ED25519_PARAMS}, **options
            )
        elif kind == "aes":
            made = (session.generate_key(KeyType.AES, int(size or 256), **options),)
        else:
            raise CommandError(
                f"unknown key type {ctx.args.key_type!r}: rsa:BITS, ec:CURVE, ed25519 or aes:BITS"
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


def _is_ec(key: Any, mechanism: Mechanism | None) -> bool:
    """EC keys without a mechanism sign a SHA-256 digest of the data made here: the
    default ECDSA signs its input as given, and hashing ECDSA variants are not offered
    everywhere (SoftHSM, p11-kit 0.24 forwarding)."""
    return mechanism is None and key.key_type == KeyType.EC


def _single_part(key: Any, mechanism: Mechanism | None) -> bool:
    """EdDSA (the default for Edwards keys) signs the whole message in one call."""
    return key.key_type == KeyType.EC_EDWARDS and mechanism in (None, Mechanism.EDDSA)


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


def _digest_file(path: str) -> bytes:
    """SHA-256 of the input, computed here."""

    def digest(chunks: Iterator[bytes]) -> bytes:
        state = hashlib.sha256()
        for chunk in chunks:
            state.update(chunk)
        return state.digest()

    return _stream(path, digest)


def cmd_sign(ctx: Context) -> int:
    mechanism = _mechanism(ctx.args.mechanism)
    session, key = ctx.key_session("SignMixin", "sign", login=True)
    with session:
        if _is_ec(key, mechanism):
            signature = key.sign(_digest_file(ctx.args.input))
        elif _single_part(key, mechanism):
            signature = key.sign(_read_all(ctx.args.input), mechanism=mechanism)
        else:
            signature = _stream(
                ctx.args.input, lambda chunks: key.sign(chunks, mechanism=mechanism)
            )
    _write_output(ctx.args.output, signature)
    return 0


def cmd_verify(ctx: Context) -> int:
    mechanism = _mechanism(ctx.args.mechanism)
    with open(ctx.args.signature, "rb") as signature_file:
        signature = signature_file.read()
    session, key = ctx.key_session("VerifyMixin", "verify", login=False)
    with session:
        if _is_ec(key, mechanism):
            valid = key.verify(_digest_file(ctx.args.input), signature)
        elif _single_part(key, mechanism):
            valid = key.verify(_read_all(ctx.args.input), signature, mechanism=mechanism)
        else:
            valid = _stream(
                ctx.args.input, lambda chunks: key.verify(chunks, signature, mechanism=mechanism)
            )
    if not valid:
        raise CommandError("signature invalid (CKR_SIGNATURE_INVALID)")
    if sys.stderr.isatty():
        sys.stderr.write("signature valid\n")
    return 0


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
    if ctx.args.binary:
        _write_output(ctx.args.output, digest)
    else:
        _write_output(ctx.args.output, f"{digest.hex()}  {ctx.args.input}\n".encode())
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


# --- the parser ---------------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="keyward",
        description="Use PKCS #11 tokens (smart cards, HSMs, software tokens) from a shell. "
        "Tokens, keys and providers are named by PKCS #11 URIs (RFC 7512).",
        epilog="The provider: --module, else the URI's module-path/module-name, else "
        "$KEYWARD_MODULE, else p11-kit's proxy module. The PIN: $KEYWARD_PIN (or --pin-env), "
        "else the URI's pin-value/pin-source, else a prompt.",
    )
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--module", "-m", help="provider library path or p11-kit module name")
    common.add_argument(
        "--pin-env",
        default="KEYWARD_PIN",
        metavar="VARIABLE",
        help="environment variable holding the PIN (default KEYWARD_PIN)",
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
    sub.add_argument(
        "--key-type", "-t", required=True, help="rsa:BITS, ec:p256|p384|p521, ed25519 or aes:BITS"
    )
    sub.add_argument(
        "--session-only", action="store_true", help="do not store the key on the token"
    )
    sub.set_defaults(run=cmd_generate)
    for name, run, help_text in (
        ("sign", cmd_sign, "sign data with a private or secret key"),
        ("verify", cmd_verify, "verify a signature (exit status 1 if invalid)"),
        ("encrypt", cmd_encrypt, "encrypt data"),
        ("decrypt", cmd_decrypt, "decrypt data"),
        ("digest", cmd_digest, "digest data on the token (default SHA256)"),
    ):
        sub = commands.add_parser(name, parents=[common], help=help_text)
        uri_argument(sub, required=name != "digest")
        data_arguments(sub)
        if name == "verify":
            sub.add_argument("--signature", "-s", required=True, help="signature file")
        if name == "digest":
            sub.add_argument("--binary", action="store_true", help="write the raw digest")
        sub.set_defaults(run=run)
    sub = commands.add_parser(
        "export", parents=[common], help="export a public key or certificate as PEM"
    )
    uri_argument(sub, required=True)
    sub.add_argument("--output", "-o", default="-", help="output file (default stdout)")
    sub.set_defaults(run=cmd_export)
    return parser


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
