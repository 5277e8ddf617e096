"""The typical request: load a PKCS #11 provider, look at its slots and tokens, log in to a
token, find a key by its label (generating one if the token has none yet), then encrypt and
decrypt, sign and verify, and digest.

Settings come from the environment (`make demo` sets them for a throwaway SoftHSM token):
KEYWARD_MODULE is the provider library's path, KEYWARD_TOKEN_LABEL the label of the token to use
(default "keyward-demo") and KEYWARD_USER_PIN the user PIN of that token.
"""
import os
import sys

import keyward
from keyward import KeyType, Mechanism, MechanismFlag, NoSuchKey, ObjectClass

KEY_LABEL = "keyward-demo-key"


def find_or_make_key(session):
    """The token's AES key labelled KEY_LABEL; generated on the token (and kept there) when there
    is none yet."""
    try:
        key = session.get_key(ObjectClass.SECRET_KEY, KeyType.AES, label=KEY_LABEL)
        print(f"Found {key!r}.")
        return key
    except NoSuchKey:
        pass
    key = session.generate_key(
        KeyType.AES, 256, label=KEY_LABEL, store=True,
        capabilities=MechanismFlag.ENCRYPT | MechanismFlag.DECRYPT | MechanismFlag.SIGN
        | MechanismFlag.VERIFY)
    print(f"Generated {key!r}.")
    return key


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
        with token.open(rw=True, user_pin=user_pin) as session:
            print(f"\nOpened a session on {token} as {session.user_type.name}.")
            key = find_or_make_key(session)
            message = b"Attack at dawn. Bring snacks."

            # AES keys encrypt with AES-CBC-PAD by default: a random IV is drawn from the token
            # and put in front of the ciphertext, where decrypt() finds it again.
            ciphertext = key.encrypt(message)
            print(f"Encrypted {len(message)} bytes into {len(ciphertext)}: {ciphertext.hex()}")
            print(f"Decrypted: {key.decrypt(ciphertext)!r}")

            # AES keys sign with AES-CMAC by default.
            signature = key.sign(message)
            print(f"Signature: {signature.hex()}")
            print(f"Signature valid: {key.verify(message, signature)}")
            print(f"Signature valid for another message: {key.verify(b'Retreat.', signature)}")

            digest = session.digest(message, mechanism=Mechanism.SHA256)
            print(f"SHA-256: {digest.hex()}")
    finally:
        lib.unload()
    return 0


if __name__ == "__main__":
    sys.exit(main())
