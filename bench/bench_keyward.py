"""The benchmark operations through keyward.

Each operation is timed through the native hook (``_digest``, ``_encrypt``, ``_sign``,
``_verify``...) and through the public method a program calls (``digest``, ``encrypt``,
``sign``, ``verify``); operations that have no separate hook (random data, search, sessions,
wrapping) are timed once, as "native". Keys and data objects are session objects made here, so
nothing is left on the token. Run by bench/run.py; see bench/harness.py for the options and the
output.
"""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

from harness import (
    B1K,
    B16,
    B64,
    B64K,
    DATA_OBJECTS,
    IV,
    MESSAGE,
    NONCE,
    OPERATIONS,
    P256,
    STREAM_CHUNKS,
    Runner,
    parse_args,
    zero_cost,
)


def attempt(make: Callable[[], Any]) -> tuple[Any, BaseException | None]:
    """(result, None), or (None, the exception) when keyward cannot do it yet."""
    try:
        return make(), None
    except Exception as exc:  # noqa: BLE001 - the operations that need it are reported n/a
        return None, exc


def main() -> int:
    args = parse_args(__doc__.splitlines()[0])
    run = Runner("keyward", args)

    def unavailable(ops: tuple[str, ...], apis: tuple[str, ...], why: BaseException) -> None:
        for op in ops:
            if run.wanted(op):
                for api in apis:
                    run.error(op, api, why)

    try:
        import keyward
        from keyward import Attribute, GCMParams, KeyType, Mechanism, MechanismFlag, ObjectClass

        lib = keyward.lib(args.module)
        token = lib.get_token(token_label=args.token)
        session = token.open(rw=True, user_pin=args.pin)
    except Exception as exc:  # noqa: BLE001
        unavailable(OPERATIONS, ("native",), exc)
        return 0

    caps = MechanismFlag
    aes, aes_error = attempt(lambda: session.generate_key(
        KeyType.AES, 256, label="bench-aes",
        capabilities=caps.ENCRYPT | caps.DECRYPT | caps.WRAP | caps.UNWRAP))
    to_wrap, to_wrap_error = attempt(lambda: session.generate_key(
        KeyType.AES, 256, label="bench-aes-wrapped", capabilities=caps.ENCRYPT | caps.DECRYPT,
        template={Attribute.EXTRACTABLE: True}))
    rsa, rsa_error = attempt(lambda: session.generate_keypair(
        KeyType.RSA, 2048, label="bench-rsa", capabilities=caps.SIGN | caps.VERIFY))
    ec, ec_error = attempt(lambda: session.generate_keypair(
        KeyType.EC, label="bench-ec", capabilities=caps.SIGN | caps.VERIFY,
        public_template={Attribute.EC_PARAMS: P256}))
    signature, signature_error = (None, rsa_error) if rsa is None else attempt(
        lambda: rsa[1]._sign(MESSAGE, Mechanism.RSA_PKCS))
    data_template = {Attribute.CLASS: ObjectClass.DATA}

    def make_data_objects() -> list[Any]:
        return [session.create_object({Attribute.CLASS: ObjectClass.DATA,
                                       Attribute.TOKEN: False,
                                       Attribute.LABEL: f"bench-data-{i:04d}"})
                for i in range(DATA_OBJECTS)]

    if args.zero_cost:
        zero_cost(args.module)

    ns: dict[str, Any] = {
        "session": session, "token": token, "aes": aes, "to_wrap": to_wrap,
        "rsa_pub": rsa and rsa[0], "rsa_priv": rsa and rsa[1], "ec_priv": ec and ec[1],
        "signature": signature, "data_template": data_template,
        "LABEL": Attribute.LABEL, "SHA256": Mechanism.SHA256, "CBC": Mechanism.AES_CBC_PAD,
        "GCM": Mechanism.AES_GCM, "RSA_PKCS": Mechanism.RSA_PKCS, "ECDSA": Mechanism.ECDSA,
        "AES_KEY_WRAP": Mechanism.AES_KEY_WRAP, "gcm": GCMParams(NONCE),
        "B16": B16, "B64": B64, "B1K": B1K, "B64K": B64K, "IV": IV, "MESSAGE": MESSAGE,
        "CHUNKS": STREAM_CHUNKS,
    }

    def measure(op: str, api: str, statement: str, needs: BaseException | None = None,
                check: Callable[[], str | None] | None = None) -> None:
        if needs is not None:
            if run.wanted(op):
                run.error(op, api, needs)
            return
        run.measure(op, api, statement, ns, check)

    def both(op: str, hook: str, public: str, needs: BaseException | None = None) -> None:
        measure(op, "hook", hook, needs)
        measure(op, "public", public, needs)

    def search_check() -> str | None:
        found = 0
        for obj in session.get_objects(data_template):
            obj[Attribute.LABEL]
            found += 1
        return None if found == DATA_OBJECTS else f"found {found} objects, not {DATA_OBJECTS}"

    measure("random_32", "native", "session.generate_random(256)")
    both("sha256_64", "session._digest(B64, SHA256)",
         "session.digest(B64, mechanism=SHA256)")
    both("aes_cbc_pad_16", "aes._encrypt(B16, CBC, IV)",
         "aes.encrypt(B16, mechanism=CBC, mechanism_param=IV)", aes_error)
    both("aes_cbc_pad_64k", "aes._encrypt(B64K, CBC, IV)",
         "aes.encrypt(B64K, mechanism=CBC, mechanism_param=IV)", aes_error)
    both("aes_gcm_1k", "aes._encrypt(B1K, GCM, gcm)",
         "aes.encrypt(B1K, mechanism=GCM, mechanism_param=gcm)", aes_error)
    both("rsa_sign_32", "rsa_priv._sign(MESSAGE, RSA_PKCS)",
         "rsa_priv.sign(MESSAGE, mechanism=RSA_PKCS)", rsa_error)
    both("ecdsa_sign_32", "ec_priv._sign(MESSAGE, ECDSA)",
         "ec_priv.sign(MESSAGE, mechanism=ECDSA)", ec_error)
    both("rsa_verify_32", "rsa_pub._verify(MESSAGE, signature, RSA_PKCS)",
         "rsa_pub.verify(MESSAGE, signature, mechanism=RSA_PKCS)", signature_error)
    both("sha256_stream_1m", "session._digest_generator(CHUNKS, SHA256)",
         "session.digest(CHUNKS, mechanism=SHA256)")
    if run.wanted("search_1000"):
        # Made just before the search and destroyed after it: a provider's session calls may
        # take longer with many objects around.
        data, data_error = attempt(make_data_objects)
        measure("search_1000", "native",
                "for obj in session.get_objects(data_template):\n    obj[LABEL]",
                data_error, search_check)
        for obj in data or ():
            obj.destroy()
    measure("open_close", "native", "token.open().close()")
    measure("aes_wrap", "native", "aes.wrap_key(to_wrap, mechanism=AES_KEY_WRAP)",
            aes_error or to_wrap_error)

    if rsa is None:
        unavailable(("rsa_sign_threads",), ("hook",), rsa_error)
    elif not args.zero_cost:
        def make_signer() -> tuple[Callable[[], Any], Callable[[], None]]:
            own = token.open()
            key = own.get_key(object_class=ObjectClass.PRIVATE_KEY, label="bench-rsa")
            return (lambda: key._sign(MESSAGE, Mechanism.RSA_PKCS)), own.close

        run.thread_scaling("hook", make_signer, lambda: rsa[1]._sign(MESSAGE, Mechanism.RSA_PKCS))

    return 0


if __name__ == "__main__":
    sys.exit(main())
