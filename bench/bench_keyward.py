"""The benchmark operations through keyward.

Each operation is timed through the native hook (``_digest``, ``_encrypt``, ``_sign``,
``_verify``...) and through the public method a program calls (``digest``, ``encrypt``,
``sign``, ``verify``); operations that have no separate hook (random data, search, sessions,
wrapping) are timed once, as "native". Keys and data objects are session objects made here, so
nothing is left on the token; only the pooled rows ("pooled": keys any thread uses through a
session pool) need token keys, made before them and destroyed after them. The pool's own cost
("pool") is measured on the zero-cost provider. Run by bench/run.py; see bench/harness.py for
the options and the output. bench/profile.py reuses the set-up and the statements.
"""

from __future__ import annotations

import functools
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from harness import (
    B1K,
    B16,
    B16M,
    B64,
    B64K,
    DATA_OBJECTS,
    IV,
    MESSAGE,
    NONCE,
    OPERATIONS,
    P256,
    POOL_SESSIONS,
    POOL_THREADS,
    SEARCH_KEYS,
    SEARCH_LABEL,
    STREAM_CHUNKS,
    Runner,
    parse_args,
    zero_cost,
)

# (op, api) -> (statement, the name of the object it needs from the set-up, or None)
STATEMENTS: dict[tuple[str, str], tuple[str, str | None]] = {
    ("random_32", "native"): ("session.generate_random(256)", None),
    ("sha256_64", "hook"): ("session._digest(B64, SHA256)", None),
    ("sha256_64", "public"): ("session.digest(B64, mechanism=SHA256)", None),
    ("aes_cbc_pad_16", "hook"): ("aes._encrypt(B16, CBC, IV)", "aes"),
    ("aes_cbc_pad_16", "public"): ("aes.encrypt(B16, mechanism=CBC, mechanism_param=IV)", "aes"),
    ("aes_cbc_pad_64k", "hook"): ("aes._encrypt(B64K, CBC, IV)", "aes"),
    ("aes_cbc_pad_64k", "public"): ("aes.encrypt(B64K, mechanism=CBC, mechanism_param=IV)", "aes"),
    ("aes_cbc_pad_16m", "hook"): ("aes._encrypt(B16M, CBC, IV)", "aes"),
    ("aes_cbc_pad_16m", "public"): ("aes.encrypt(B16M, mechanism=CBC, mechanism_param=IV)", "aes"),
    ("aes_gcm_1k", "hook"): ("aes._encrypt(B1K, GCM, gcm)", "aes"),
    ("aes_gcm_1k", "public"): ("aes.encrypt(B1K, mechanism=GCM, mechanism_param=gcm)", "aes"),
    ("rsa_sign_32", "hook"): ("rsa_priv._sign(MESSAGE, RSA_PKCS)", "rsa_priv"),
    ("rsa_sign_32", "public"): ("rsa_priv.sign(MESSAGE, mechanism=RSA_PKCS)", "rsa_priv"),
    ("ecdsa_sign_32", "hook"): ("ec_priv._sign(MESSAGE, ECDSA)", "ec_priv"),
    ("ecdsa_sign_32", "public"): ("ec_priv.sign(MESSAGE, mechanism=ECDSA)", "ec_priv"),
    ("rsa_verify_32", "hook"): ("rsa_pub._verify(MESSAGE, signature, RSA_PKCS)", "signature"),
    ("rsa_verify_32", "public"): (
        "rsa_pub.verify(MESSAGE, signature, mechanism=RSA_PKCS)",
        "signature",
    ),
    ("sha256_stream_1m", "hook"): ("session._digest_generator(CHUNKS, SHA256)", None),
    ("sha256_stream_1m", "public"): ("session.digest(CHUNKS, mechanism=SHA256)", None),
    ("search_1000", "native"): (
        "for obj in session.get_objects(data_template):\n    obj[LABEL]",
        "data",
    ),
    ("search_keys", "native"): (
        "for key in session.get_objects(key_template):\n    pass",
        "search_keys",
    ),
    ("open_close", "native"): ("token.open().close()", None),
    # Plain enumeration, as a user lists what is there.
    ("enum_slots", "native"): ("lib.get_slots()", None),
    ("enum_tokens", "native"): ("for t in lib.get_tokens():\n    t.label", None),
    ("enum_mechanisms", "native"): ("slot.get_mechanisms()", None),
    ("aes_wrap", "native"): ("aes.wrap_key(to_wrap, mechanism=AES_KEY_WRAP)", "to_wrap"),
    # The operations p11-kit 0.24 forwards in place of AES-CBC (see run.py's forwarded table).
    ("aes_ecb_16", "native"): ("aes._encrypt(B16, ECB, None)", "aes"),
    ("ec_keygen", "native"): (
        "for key in session.generate_keypair(EC, public_template=EC_P256):\n    key.destroy()",
        None,
    ),
}


def attempt(make: Callable[[], Any]) -> tuple[Any, BaseException | None]:
    """(result, None), or (None, the exception) when keyward cannot do it yet."""
    try:
        return make(), None
    except Exception as exc:  # noqa: BLE001 - the operations that need it are reported n/a
        return None, exc


@dataclass
class Setup:
    """What the statements run on: their namespace, and why an object is missing."""

    ns: dict[str, Any] = field(default_factory=dict)
    missing: dict[str, BaseException] = field(default_factory=dict)

    def add(self, name: str, make: Callable[[], Any], needs: str | None = None) -> None:
        if needs in self.missing:
            self.missing[name] = self.missing[needs]
            return
        value, error = attempt(make)
        if error is None:
            self.ns[name] = value
        else:
            self.missing[name] = error

    def make_data_objects(self) -> None:
        """The search's data objects (destroyed again by :meth:`destroy_data_objects`)."""
        from keyward import Attribute, ObjectClass

        session = self.ns["session"]
        self.add(
            "data",
            lambda: [
                session.create_object(
                    {
                        Attribute.CLASS: ObjectClass.DATA,
                        Attribute.TOKEN: False,
                        Attribute.LABEL: f"bench-data-{i:04d}",
                    }
                )
                for i in range(DATA_OBJECTS)
            ],
        )

    def destroy_data_objects(self) -> None:
        for obj in self.ns.pop("data", ()):
            obj.destroy()

    def make_search_keys(self) -> None:
        """The key search's AES keys (destroyed again by :meth:`destroy_search_keys`)."""
        from keyward import Attribute, KeyType, MechanismFlag

        session = self.ns["session"]
        self.add(
            "search_keys",
            lambda: [
                session.generate_key(
                    KeyType.AES,
                    256,
                    label=SEARCH_LABEL,
                    template={Attribute.KEY_TYPE: KeyType.AES},
                    capabilities=MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT,
                )
                for _ in range(SEARCH_KEYS)
            ],
        )

    def destroy_search_keys(self) -> None:
        for key in self.ns.pop("search_keys", ()):
            key.destroy()


# The objects a search finds: made before it and destroyed after it.
SEARCH_OBJECTS: dict[str, tuple[Callable[[Setup], None], Callable[[Setup], None]]] = {
    "search_1000": (Setup.make_data_objects, Setup.destroy_data_objects),
    "search_keys": (Setup.make_search_keys, Setup.destroy_search_keys),
}


def measure_with_objects(
    run: Runner,
    setup: Setup,
    op: str,
    api: str,
    statement: str,
    needs: str | None,
    ns: dict[str, Any],
    check: Callable[[], str | None] | None,
) -> None:
    """Time ``statement`` (n/a when the set-up could not make what it ``needs``); the objects
    a search finds are made just before it and destroyed after it, since a provider's session
    calls may take longer with many objects around."""
    make, destroy = SEARCH_OBJECTS.get(op, (None, None))
    if make:
        make(setup)
        ns.update(setup.ns)
    if needs in setup.missing:
        run.error(op, api, setup.missing[needs])
    else:
        run.measure(op, api, statement, ns, check)
    if destroy:
        destroy(setup)


def prepare(module: str, token_label: str, pin: str) -> Setup:
    """Open a logged-in session and make the keys; raises when keyward cannot open one."""
    import keyward
    from keyward import Attribute, GCMParams, KeyType, Mechanism, MechanismFlag, ObjectClass

    lib = keyward.lib(module)
    token = lib.get_token(token_label=token_label)
    session = token.open(rw=True, user_pin=pin)
    setup = Setup(
        ns={
            "lib": lib,
            "session": session,
            "token": token,
            "slot": token.slot,
            "data_template": {Attribute.CLASS: ObjectClass.DATA},
            "LABEL": Attribute.LABEL,
            "key_template": {
                Attribute.CLASS: ObjectClass.SECRET_KEY,
                Attribute.LABEL: SEARCH_LABEL,
            },
            "SHA256": Mechanism.SHA256,
            "CBC": Mechanism.AES_CBC_PAD,
            "GCM": Mechanism.AES_GCM,
            "RSA_PKCS": Mechanism.RSA_PKCS,
            "ECDSA": Mechanism.ECDSA,
            "AES_KEY_WRAP": Mechanism.AES_KEY_WRAP,
            "gcm": GCMParams(NONCE),
            "ECB": Mechanism.AES_ECB,
            "EC": KeyType.EC,
            "EC_P256": {Attribute.EC_PARAMS: P256},
            "B16": B16,
            "B64": B64,
            "B1K": B1K,
            "B64K": B64K,
            "B16M": B16M,
            "IV": IV,
            "MESSAGE": MESSAGE,
            "CHUNKS": STREAM_CHUNKS,
        }
    )
    caps = MechanismFlag
    # Key types are given explicitly so that the fake provider, which does not derive them from
    # the mechanism, stores them too.
    aes_type = {Attribute.KEY_TYPE: KeyType.AES}
    setup.add(
        "aes",
        lambda: session.generate_key(
            KeyType.AES,
            256,
            label="bench-aes",
            template=aes_type,
            capabilities=caps.ENCRYPT | caps.DECRYPT | caps.WRAP | caps.UNWRAP,
        ),
    )
    setup.add(
        "to_wrap",
        lambda: session.generate_key(
            KeyType.AES,
            256,
            label="bench-aes-wrapped",
            capabilities=caps.ENCRYPT | caps.DECRYPT,
            template={**aes_type, Attribute.EXTRACTABLE: True},
        ),
        needs="aes",
    )
    rsa_type = {Attribute.KEY_TYPE: KeyType.RSA}
    setup.add(
        "rsa",
        lambda: session.generate_keypair(
            KeyType.RSA,
            2048,
            label="bench-rsa",
            capabilities=caps.SIGN | caps.VERIFY,
            public_template=rsa_type,
            private_template=rsa_type,
        ),
    )
    setup.add("rsa_pub", lambda: setup.ns["rsa"][0], needs="rsa")
    setup.add("rsa_priv", lambda: setup.ns["rsa"][1], needs="rsa")
    setup.add(
        "signature", lambda: setup.ns["rsa_priv"]._sign(MESSAGE, Mechanism.RSA_PKCS), needs="rsa"
    )
    setup.add(
        "ec_priv",
        lambda: session.generate_keypair(
            KeyType.EC,
            label="bench-ec",
            capabilities=caps.SIGN | caps.VERIFY,
            public_template={Attribute.EC_PARAMS: P256, Attribute.KEY_TYPE: KeyType.EC},
            private_template={Attribute.KEY_TYPE: KeyType.EC},
        )[1],
    )
    return setup


def main() -> int:
    args = parse_args(__doc__.splitlines()[0])
    run = Runner("keyward", args)
    try:
        setup = prepare(args.module, args.token, args.pin)
    except Exception as exc:  # noqa: BLE001 - every operation is n/a
        run.error_all(OPERATIONS, "native", exc)
        return 0
    if args.zero_cost:
        zero_cost(args.module)
    ns = setup.ns

    def search_check() -> str | None:
        found = 0
        for obj in ns["session"].get_objects(ns["data_template"]):
            obj[ns["LABEL"]]
            found += 1
        return None if found == DATA_OBJECTS else f"found {found} objects, not {DATA_OBJECTS}"

    def verify_check() -> str | None:
        valid = ns["rsa_pub"].verify(MESSAGE, ns["signature"], mechanism=ns["RSA_PKCS"])
        return None if valid else "the signature does not verify"

    def key_search_check() -> str | None:
        from keyward.types import DecryptMixin, EncryptMixin, SecretKey

        found = list(ns["session"].get_objects(ns["key_template"]))
        if len(found) != SEARCH_KEYS:
            return f"found {len(found)} keys, not {SEARCH_KEYS}"
        if not all(
            isinstance(key, SecretKey)
            and isinstance(key, EncryptMixin)
            and isinstance(key, DecryptMixin)
            for key in found
        ):
            return "the keys found are not secret keys that encrypt and decrypt"
        return None

    checks = {
        "search_1000": search_check,
        "search_keys": key_search_check,
        "rsa_verify_32": verify_check,
    }
    for (op, api), (statement, needs) in STATEMENTS.items():
        if not run.wanted(op):
            continue
        measure_with_objects(run, setup, op, api, statement, needs, ns, checks.get(op))

    if "aes" in setup.missing:
        run.error("aes_cbc_pad_16_shared8", "hook", setup.missing["aes"])
    else:
        aes, cbc, b16, iv = ns["aes"], ns["CBC"], ns["B16"], ns["IV"]
        run.shared_session("aes_cbc_pad_16_shared8", "hook", lambda: aes._encrypt(b16, cbc, iv))
    if args.threads and not args.zero_cost and run.wanted("rsa_sign_threads"):
        if "rsa_priv" in setup.missing:
            run.error("rsa_sign_threads", "hook", setup.missing["rsa_priv"])
        else:
            from keyward import Mechanism, ObjectClass

            token, key = ns["token"], ns["rsa_priv"]

            def make_signer() -> tuple[Callable[[], Any], Callable[[], None]]:
                own = token.open()
                own_key = own.get_key(object_class=ObjectClass.PRIVATE_KEY, label="bench-rsa")
                return (lambda: own_key._sign(MESSAGE, Mechanism.RSA_PKCS)), own.close

            run.thread_scaling("hook", make_signer, lambda: key._sign(MESSAGE, Mechanism.RSA_PKCS))
    if args.zero_cost:
        pool_cost(run, ns["token"])
    else:
        pooled_keys(run, ns["session"], ns["token"], args.pin)
    return 0


POOLED_OPS = ("ecdsa_pool_16x4", "rsa_pool_8x4", "rsa_pool_8x1")


def pooled_keys(run: Runner, session: Any, token: Any, pin: str) -> None:
    """Signing through ``pool.get_key(...)``: ECDSA P-256 on 16 threads with a pool of 4, and
    RSA-2048 on 8 threads with a pool of 4 and a pool of 1."""
    from keyward import Attribute, KeyType, Mechanism, MechanismFlag, ObjectClass

    wanted = [op for op in POOLED_OPS if run.wanted(op)]
    if not wanted:
        return
    made: list[Any] = []
    try:
        made += session.generate_keypair(
            KeyType.EC,
            store=True,
            label="bench-pool-ec",
            capabilities=MechanismFlag.SIGN | MechanismFlag.VERIFY,
            public_template={Attribute.EC_PARAMS: P256},
        )
        made += session.generate_keypair(
            KeyType.RSA,
            2048,
            store=True,
            label="bench-pool-rsa",
            capabilities=MechanismFlag.SIGN | MechanismFlag.VERIFY,
        )
        for size, ops in ((POOL_SESSIONS, POOLED_OPS[:2]), (1, POOLED_OPS[2:])):
            with token.pool(size, user_pin=pin) as pool:
                ec = pool.get_key(ObjectClass.PRIVATE_KEY, label="bench-pool-ec")
                rsa = pool.get_key(ObjectClass.PRIVATE_KEY, label="bench-pool-rsa")
                ec_sign = functools.partial(ec.sign, MESSAGE, mechanism=Mechanism.ECDSA)
                rsa_sign = functools.partial(rsa.sign, MESSAGE, mechanism=Mechanism.RSA_PKCS)
                calls = {
                    "ecdsa_pool_16x4": (ec_sign, POOL_THREADS),
                    "rsa_pool_8x4": (rsa_sign, 8),
                    "rsa_pool_8x1": (rsa_sign, 8),
                }
                for op in ops:
                    call, threads = calls[op]
                    run.pooled(op, "pooled", call, threads)
    except Exception as exc:  # noqa: BLE001 - every pooled row is n/a
        run.error_all(wanted, "pooled", exc)
    finally:
        for key in made:
            key.destroy()


def pool_cost(run: Runner, token: Any) -> None:
    """The pool's own cost per borrow and return (no provider call once its sessions are
    open): one thread, then 16 threads on 4 sessions; and how often a thread waited while a
    session was free (it should never)."""
    if not (run.wanted("pool_borrow") or run.wanted("pool_borrow_16x4")):
        return
    with token.pool(POOL_SESSIONS) as pool:
        lend = pool.session
        run.measure("pool_borrow", "pool", "with lend(): pass", {"lend": lend})
        free_waits = watch_waits(pool)

        def borrow() -> None:
            with lend():
                pass

        # Nothing runs outside the interpreter lock here: no two borrows overlap.
        run.pooled("pool_borrow_16x4", "pool", borrow, POOL_THREADS, parallel=1)
        if run.wanted("pool_borrow_16x4"):
            run.emit(op="pool_borrow_16x4_free_waits", api="pool", us=len(free_waits), n=1)


def watch_waits(pool: Any) -> list[int]:
    """Record each time a thread of ``pool`` starts waiting while a session is idle or may
    still be opened: the pool's waiting is wrong then."""
    waits: list[int] = []
    condition = pool._changed
    wait = condition.wait

    def watched(timeout: float | None = None) -> bool:
        if pool._idle or pool._open < pool.size:
            waits.append(len(pool._idle))
        return wait(timeout)  # type: ignore[no-any-return]

    condition.wait = watched
    return waits


if __name__ == "__main__":
    sys.exit(main())
