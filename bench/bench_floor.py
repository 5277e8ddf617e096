"""The benchmark operations through keyward_floor, the floor of a CPython binding.

keyward_floor (bench/floor, built into build/bench-floor by ``make bench``) makes, in one Python
call per operation, exactly the provider calls keyward makes, without the interpreter lock and
under one mutex, and returns one object: what keyward costs above it is what its own design
costs. keyward makes the session and the keys (the set-up of bench_keyward.py); the floor calls
use them by handle, on the same provider instance. Each search is one call returning the
handles, then one call per object: the read of class and capabilities keyward makes for every
object it hands out, with the label's read for the data objects. Run by bench/run.py on the
zero-cost provider; see bench/harness.py for the options and the output.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

from bench_keyward import measure_with_objects, prepare
from harness import DATA_OBJECTS, NONCE, SEARCH_KEYS, SEARCH_LABEL, Runner, parse_args, zero_cost

BENCH = Path(__file__).resolve().parent
# Where `make bench` builds keyward_floor; BENCH_FLOOR_DIR names another build.
FLOOR_DIR = Path(os.environ.get("BENCH_FLOOR_DIR", BENCH.parent / "build" / "bench-floor"))

# op -> (statement, the object of the set-up it needs, or None)
STATEMENTS: dict[str, tuple[str, str | None]] = {
    "random_32": ("floor.generate_random(S, 32)", None),
    "sha256_64": ("floor.digest(S, SHA256, B64)", None),
    "aes_cbc_pad_16": ("floor.encrypt(S, AES, CBC, IV, B16)", "aes"),
    "aes_cbc_pad_64k": ("floor.encrypt(S, AES, CBC, IV, B64K)", "aes"),
    "aes_cbc_pad_16m": ("floor.encrypt(S, AES, CBC, IV, B16M)", "aes"),
    "aes_gcm_1k": ("floor.encrypt(S, AES, GCM, GCM_PARAM, B1K)", "aes"),
    "rsa_sign_32": ("floor.sign(S, RSA_PRIV, RSA_PKCS, MESSAGE)", "rsa_priv"),
    "ecdsa_sign_32": ("floor.sign(S, EC_PRIV, ECDSA, MESSAGE)", "ec_priv"),
    "rsa_verify_32": ("floor.verify(S, RSA_PUB, RSA_PKCS, MESSAGE, signature)", "signature"),
    "sha256_stream_1m": ("floor.digest_stream(S, SHA256, CHUNKS)", None),
    "search_1000": ("for h in floor.find(S, CKO_DATA, None):\n    floor.read_label(S, h)", "data"),
    "search_keys": (
        "for h in floor.find(S, CKO_SECRET_KEY, KEY_LABEL):\n    floor.classify(S, h)",
        "search_keys",
    ),
    "open_close": ("floor.open_close(SLOT)", None),
    "aes_wrap": ("floor.wrap(S, AES, TO_WRAP, AES_KEY_WRAP)", "to_wrap"),
}


def main() -> int:
    args = parse_args(__doc__.splitlines()[0])
    run = Runner("floor", args)
    try:
        sys.path.insert(0, str(FLOOR_DIR))
        import keyward_floor as floor

        setup = prepare(args.module, args.token, args.pin)
        floor.load(args.module)
    except Exception as exc:  # noqa: BLE001 - every operation is n/a
        run.error_all([*STATEMENTS, "aes_cbc_pad_16_shared8"], "floor", exc)
        return 0
    if args.zero_cost:
        zero_cost(args.module)
    from keyward import Mechanism, ObjectClass

    ns = dict(setup.ns)

    def handle(name: str) -> int | None:
        return ns[name].handle if name in ns else None

    ns.update(
        {
            "floor": floor,
            "S": ns["session"].handle,
            "SLOT": ns["token"].slot.slot_id,
            "AES": handle("aes"),
            "TO_WRAP": handle("to_wrap"),
            "RSA_PRIV": handle("rsa_priv"),
            "RSA_PUB": handle("rsa_pub"),
            "EC_PRIV": handle("ec_priv"),
            "SHA256": int(Mechanism.SHA256),
            "CBC": int(Mechanism.AES_CBC_PAD),
            "GCM": int(Mechanism.AES_GCM),
            "GCM_PARAM": (NONCE, 128),
            "RSA_PKCS": int(Mechanism.RSA_PKCS),
            "ECDSA": int(Mechanism.ECDSA),
            "AES_KEY_WRAP": int(Mechanism.AES_KEY_WRAP),
            "CKO_DATA": int(ObjectClass.DATA),
            "CKO_SECRET_KEY": int(ObjectClass.SECRET_KEY),
            "KEY_LABEL": SEARCH_LABEL.encode(),
        }
    )

    def count_check(object_class: str, label: bytes | None, expected: int):
        def check() -> str | None:
            found = len(floor.find(ns["S"], ns[object_class], label))
            return None if found == expected else f"found {found} objects, not {expected}"

        return check

    checks = {
        "search_1000": count_check("CKO_DATA", None, DATA_OBJECTS),
        "search_keys": count_check("CKO_SECRET_KEY", ns["KEY_LABEL"], SEARCH_KEYS),
        "rsa_verify_32": lambda: (
            None
            if floor.verify(ns["S"], ns["RSA_PUB"], ns["RSA_PKCS"], ns["MESSAGE"], ns["signature"])
            else "the signature does not verify"
        ),
    }
    for op, (statement, needs) in STATEMENTS.items():
        if not run.wanted(op):
            continue
        measure_with_objects(run, setup, op, "floor", statement, needs, ns, checks.get(op))

    if "aes" in setup.missing:
        run.error("aes_cbc_pad_16_shared8", "floor", setup.missing["aes"])
    else:
        s, aes, cbc, iv, b16 = ns["S"], ns["AES"], ns["CBC"], ns["IV"], ns["B16"]
        run.shared_session(
            "aes_cbc_pad_16_shared8", "floor", lambda: floor.encrypt(s, aes, cbc, iv, b16)
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
