"""The benchmark operations through PyKCS11 (the SWIG wrapper from PyPI), for comparison.

Each operation is done the way a PyKCS11 program does it, through its ``Session`` methods:
``generateRandom``, ``digest``, ``encrypt``, ``sign``, ``verify``, ``digestSession``,
``findObjects`` with ``getAttributeValue`` per object, ``findObjects`` alone for the key
search (a PyKCS11 program gets handles, and reads nothing more to use a key),
``openSession``/``closeSession`` and ``wrapKey``. Results are taken as PyKCS11 returns them
(its byte lists), not converted to bytes.
Run by bench/run.py; see bench/harness.py for the options and the output.
"""

from __future__ import annotations

import queue
import sys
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
    POOL_SESSIONS,
    POOL_THREADS,
    SEARCH_KEYS,
    SEARCH_LABEL,
    STREAM_CHUNKS,
    Runner,
    parse_args,
    zero_cost,
)

# Measured for keyward alone.
KEYWARD_ONLY = (
    "rsa_sign_threads",
    "rsa_pool_8x4",
    "rsa_pool_8x1",
    "pool_borrow",
    "pool_borrow_16x4",
)


def main() -> int:
    args = parse_args(__doc__.splitlines()[0])
    run = Runner("pykcs11", args)
    ops = [op for op in OPERATIONS if op not in KEYWARD_ONLY and run.wanted(op)]
    try:
        import PyKCS11 as P
    except ImportError as exc:
        for op in ops:
            run.error(op, "pykcs11", exc)
        return 0

    pkcs11 = P.PyKCS11Lib()
    pkcs11.load(args.module)
    slot = next(
        s
        for s in pkcs11.getSlotList(tokenPresent=True)
        if pkcs11.getTokenInfo(s).label.strip() == args.token
    )
    session = pkcs11.openSession(slot, P.CKF_SERIAL_SESSION | P.CKF_RW_SESSION)
    session.login(args.pin)

    def aes_key(extractable: bool) -> Any:
        return session.generateKey(
            [
                (P.CKA_CLASS, P.CKO_SECRET_KEY),
                (P.CKA_KEY_TYPE, P.CKK_AES),
                (P.CKA_VALUE_LEN, 32),
                (P.CKA_TOKEN, False),
                (P.CKA_PRIVATE, True),
                (P.CKA_ENCRYPT, True),
                (P.CKA_DECRYPT, True),
                (P.CKA_WRAP, True),
                (P.CKA_UNWRAP, True),
                (P.CKA_EXTRACTABLE, extractable),
            ],
            P.MechanismAESGENERATEKEY,
        )

    def search_key() -> Any:
        return session.generateKey(
            [
                (P.CKA_CLASS, P.CKO_SECRET_KEY),
                (P.CKA_KEY_TYPE, P.CKK_AES),
                (P.CKA_VALUE_LEN, 32),
                (P.CKA_TOKEN, False),
                (P.CKA_PRIVATE, True),
                (P.CKA_SENSITIVE, True),
                (P.CKA_ENCRYPT, True),
                (P.CKA_DECRYPT, True),
                (P.CKA_LABEL, SEARCH_LABEL),
            ],
            P.MechanismAESGENERATEKEY,
        )

    aes, to_wrap = aes_key(False), aes_key(True)
    rsa_pub, rsa_priv = session.generateKeyPair(
        [
            (P.CKA_CLASS, P.CKO_PUBLIC_KEY),
            (P.CKA_TOKEN, False),
            (P.CKA_VERIFY, True),
            (P.CKA_MODULUS_BITS, 2048),
            (P.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
        ],
        [
            (P.CKA_CLASS, P.CKO_PRIVATE_KEY),
            (P.CKA_TOKEN, False),
            (P.CKA_PRIVATE, True),
            (P.CKA_SENSITIVE, True),
            (P.CKA_SIGN, True),
        ],
        P.MechanismRSAGENERATEKEYPAIR,
    )
    _, ec_priv = session.generateKeyPair(
        [
            (P.CKA_CLASS, P.CKO_PUBLIC_KEY),
            (P.CKA_TOKEN, False),
            (P.CKA_VERIFY, True),
            (P.CKA_EC_PARAMS, P256),
        ],
        [
            (P.CKA_CLASS, P.CKO_PRIVATE_KEY),
            (P.CKA_TOKEN, False),
            (P.CKA_PRIVATE, True),
            (P.CKA_SENSITIVE, True),
            (P.CKA_SIGN, True),
        ],
        P.MechanismECGENERATEKEYPAIR,
    )
    rsa_pkcs = P.Mechanism(P.CKM_RSA_PKCS, None)
    signature = session.sign(rsa_priv, MESSAGE, rsa_pkcs)
    data_template = [(P.CKA_CLASS, P.CKO_DATA)]
    key_template = [(P.CKA_CLASS, P.CKO_SECRET_KEY), (P.CKA_LABEL, SEARCH_LABEL)]

    if args.zero_cost:
        zero_cost(args.module)

    ns: dict[str, Any] = {
        "pkcs11": pkcs11,
        "slot": slot,
        "session": session,
        "aes": aes,
        "to_wrap": to_wrap,
        "rsa_pub": rsa_pub,
        "rsa_priv": rsa_priv,
        "ec_priv": ec_priv,
        "signature": signature,
        "data_template": data_template,
        "key_template": key_template,
        "LABEL": [P.CKA_LABEL],
        "SHA256": P.Mechanism(P.CKM_SHA256, None),
        "CBC": P.Mechanism(P.CKM_AES_CBC_PAD, IV),
        "GCM": P.AES_GCM_Mechanism(NONCE, b"", 128),
        "RSA_PKCS": rsa_pkcs,
        "ECDSA": P.Mechanism(P.CKM_ECDSA, None),
        "AES_KEY_WRAP": P.Mechanism(P.CKM_AES_KEY_WRAP, None),
        "B16": B16,
        "B64": B64,
        "B1K": B1K,
        "B64K": B64K,
        "MESSAGE": MESSAGE,
        "CHUNKS": STREAM_CHUNKS,
    }
    api = "pykcs11"

    def search_check() -> str | None:
        found = 0
        for handle in session.findObjects(data_template):
            session.getAttributeValue(handle, [P.CKA_LABEL])
            found += 1
        return None if found == DATA_OBJECTS else f"found {found} objects, not {DATA_OBJECTS}"

    def verify_check() -> str | None:
        return None if session.verify(rsa_pub, MESSAGE, signature, rsa_pkcs) else "invalid"

    run.measure("random_32", api, "session.generateRandom(32)", ns)
    run.measure("sha256_64", api, "session.digest(B64, SHA256)", ns)
    run.measure("aes_cbc_pad_16", api, "session.encrypt(aes, B16, CBC)", ns)
    run.measure("aes_cbc_pad_64k", api, "session.encrypt(aes, B64K, CBC)", ns)
    run.measure("aes_gcm_1k", api, "session.encrypt(aes, B1K, GCM)", ns)
    run.measure("rsa_sign_32", api, "session.sign(rsa_priv, MESSAGE, RSA_PKCS)", ns)
    run.measure("ecdsa_sign_32", api, "session.sign(ec_priv, MESSAGE, ECDSA)", ns)
    run.measure(
        "rsa_verify_32",
        api,
        "session.verify(rsa_pub, MESSAGE, signature, RSA_PKCS)",
        ns,
        verify_check,
    )
    run.measure(
        "sha256_stream_1m",
        api,
        "digest = session.digestSession(SHA256)\n"
        "for chunk in CHUNKS:\n    digest.update(chunk)\n"
        "digest.final()",
        ns,
    )
    if run.wanted("search_1000"):
        # Made just before the search and destroyed after it, as in the other drivers.
        data = [
            session.createObject(
                [
                    (P.CKA_CLASS, P.CKO_DATA),
                    (P.CKA_TOKEN, False),
                    (P.CKA_LABEL, f"bench-data-{i:04d}"),
                ]
            )
            for i in range(DATA_OBJECTS)
        ]
        run.measure(
            "search_1000",
            api,
            "for handle in session.findObjects(data_template):\n"
            "    session.getAttributeValue(handle, LABEL)",
            ns,
            search_check,
        )
        for handle in data:
            session.destroyObject(handle)
    if run.wanted("search_keys"):
        keys = [search_key() for _ in range(SEARCH_KEYS)]

        def key_search_check() -> str | None:
            found = len(session.findObjects(key_template))
            return None if found == SEARCH_KEYS else f"found {found} keys, not {SEARCH_KEYS}"

        run.measure("search_keys", api, "session.findObjects(key_template)", ns, key_search_check)
        for handle in keys:
            session.destroyObject(handle)
    run.measure("open_close", api, "pkcs11.openSession(slot).closeSession()", ns)
    run.measure("enum_slots", api, "for s in pkcs11.getSlotList():\n    pkcs11.getSlotInfo(s)", ns)
    run.measure(
        "enum_tokens",
        api,
        "for s in pkcs11.getSlotList(tokenPresent=True):\n    pkcs11.getTokenInfo(s).label",
        ns,
    )
    run.measure("enum_mechanisms", api, "pkcs11.getMechanismList(slot)", ns)
    run.measure("aes_wrap", api, "session.wrapKey(aes, to_wrap, AES_KEY_WRAP)", ns)
    if run.wanted("ecdsa_pool_16x4") and not args.zero_cost:
        # A PyKCS11 service's pool: sessions in a queue.Queue, one taken per signature.
        sessions: queue.Queue[Any] = queue.Queue()
        for _ in range(POOL_SESSIONS):
            sessions.put(pkcs11.openSession(slot))
        ecdsa = ns["ECDSA"]

        def pooled_sign() -> None:
            own = sessions.get()
            try:
                own.sign(ec_priv, MESSAGE, ecdsa)
            finally:
                sessions.put(own)

        run.pooled("ecdsa_pool_16x4", api, pooled_sign, POOL_THREADS)
        while not sessions.empty():
            sessions.get().closeSession()
    return 0


if __name__ == "__main__":
    sys.exit(main())
