"""Load a PKCS #11 provider, look at its slots and tokens, open a session, draw random bytes,
generate keys, wrap and unwrap a key, and agree on a shared key with ECDH.

Settings come from the environment (`make demo` sets them for a throwaway SoftHSM token):
KEYWARD_MODULE is the provider library's path, KEYWARD_TOKEN_LABEL the label of the token to use
(default "keyward-demo") and KEYWARD_USER_PIN the user PIN of that token.
"""
import os
import sys

import keyward
from keyward import Attribute, KeyType, ObjectClass
from keyward.mechanisms import KDF

# DER encoding of the named curve P-256 (OID 1.2.840.10045.3.1.7), as CKA_EC_PARAMS holds it.
P256 = bytes.fromhex("06082a8648ce3d030107")


def main() -> int:
    module = os.environ.get("KEYWARD_MODULE")
    if not module:
        print("Set KEYWARD_MODULE to the path of a PKCS #11 provider library.", file=sys.stderr)
        return 2
    label = os.environ.get("KEYWARD_TOKEN_LABEL", "keyward-demo")
    user_pin = os.environ.get("KEYWARD_USER_PIN")
    if user_pin is None:
        print("Set KEYWARD_USER_PIN to the user PIN of the token.", file=sys.stderr)
        return 2

    lib = keyward.lib(module)
    try:
        print(lib)

        print("\nSlots:")
        for slot in lib.get_slots():
            print(f"  {slot!r}: {slot.slot_description}")
        print("\nTokens:")
        for token in lib.get_tokens():
            print(f"  {token!r}")

        token = lib.get_token(token_label=label)
        with token.open(user_pin=user_pin) as session:
            print(f"\nOpened a session on {token} as {session.user_type.name}.")
            print(f"16 random bytes from the token: {session.generate_random(128).hex()}")

            # Keys made here are session objects: they go when the session closes.
            print("\nGenerated keys:")
            aes_key = session.generate_key(KeyType.AES, 256, label="demo-aes")
            public, private = session.generate_keypair(KeyType.RSA, 2048, label="demo-rsa")
            for key in (aes_key, public, private):
                print(f"  {key!r}")

            # Wrapping: an extractable key leaves the token only enciphered under another key.
            secret = session.generate_key(KeyType.AES, 128, label="demo-secret",
                                          template={Attribute.EXTRACTABLE: True})
            ciphertext = secret.encrypt(b"attack at dawn")
            wrapped = aes_key.wrap_key(secret)
            unwrapped = aes_key.unwrap_key(ObjectClass.SECRET_KEY, KeyType.AES, wrapped,
                                           label="demo-unwrapped")
            print(f"\nWrapped {secret!r} into {len(wrapped)} bytes,")
            print(f"unwrapped it as {unwrapped!r},")
            print(f"which decrypts what the original encrypted: {unwrapped.decrypt(ciphertext)!r}")

            # ECDH: each side combines its private key with the other's public point.
            alice_public, alice_private = session.generate_keypair(
                KeyType.EC, public_template={Attribute.EC_PARAMS: P256}, label="alice")
            bob_public, bob_private = session.generate_keypair(
                KeyType.EC, public_template={Attribute.EC_PARAMS: P256}, label="bob")
            alice_key = alice_private.derive_key(
                KeyType.AES, 256, label="alice-shared",
                mechanism_param=(KDF.NULL, None, bob_public[Attribute.EC_POINT]))
            bob_key = bob_private.derive_key(
                KeyType.AES, 256, label="bob-shared",
                mechanism_param=(KDF.NULL, None, alice_public[Attribute.EC_POINT]))
            message = bob_key.decrypt(alice_key.encrypt(b"shared secret"))
            print(f"\nECDH: Bob decrypts what Alice encrypted with her derived key: {message!r}")
    finally:
        lib.unload()
    return 0


if __name__ == "__main__":
    sys.exit(main())
