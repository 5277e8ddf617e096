"""The typical request, and more: load a PKCS #11 provider, look at its slots and tokens, log in to
a token, find a key by its label (generating one if the token has none yet), encrypt and decrypt,
sign and verify, and digest; then generate keys, wrap and unwrap a key, and agree on a shared key
with ECDH.

Settings come from the environment (`make demo` sets them for a throwaway SoftHSM token):
KEYWARD_MODULE is the provider library's path, KEYWARD_TOKEN_LABEL the label of the token to use
(default "keyward-demo") and KEYWARD_USER_PIN the user PIN of that token.
"""

import os
import sys

import keyward
from keyward import Attribute, KeyType, Mechanism, MechanismFlag, NoSuchKey, ObjectClass, Session
from keyward.mechanisms import KDF
from keyward.types import AnySecretKey

KEY_LABEL = "keyward-demo-key"
# DER encoding of the named curve P-256 (OID 1.2.840.10045.3.1.7), as CKA_EC_PARAMS holds it.
P256 = bytes.fromhex("06082a8648ce3d030107")


def find_or_make_key(session: Session) -> AnySecretKey:
    """The token's AES key labelled KEY_LABEL; generated on the token (and kept there) when there
    is none yet."""
    try:
        key = session.get_key(ObjectClass.SECRET_KEY, KeyType.AES, label=KEY_LABEL)
        print(f"Found {key!r}.")
        return key
    except NoSuchKey:
        pass
    key = session.generate_key(
        KeyType.AES,
        256,
        label=KEY_LABEL,
        store=True,
        capabilities=MechanismFlag.ENCRYPT
        | MechanismFlag.DECRYPT
        | MechanismFlag.SIGN
        | MechanismFlag.VERIFY,
    )
    print(f"Generated {key!r}.")
    return key


def typical_request(session: Session) -> None:
    key = find_or_make_key(session)
    message = b"Attack at dawn. Bring snacks."

    # AES keys encrypt with AES-CBC-PAD by default: a random IV is drawn from the token and put
    # in front of the ciphertext, where decrypt() finds it again.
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


def key_management(session: Session) -> None:
    # Keys made here are session objects: they go when the session closes.
    print("\nGenerated keys:")
    aes_key = session.generate_key(KeyType.AES, 256, label="demo-aes")
    public, private = session.generate_keypair(KeyType.RSA, 2048, label="demo-rsa")
    for key in (aes_key, public, private):
        print(f"  {key!r}")
    # RSA keys sign with RSA-PSS and SHA-256 by default.
    signature = private.sign(b"signed by RSA")
    print(
        f"RSA signature of {len(signature)} bytes valid: "
        f"{public.verify(b'signed by RSA', signature)}"
    )

    # Wrapping: an extractable key leaves the token only enciphered under another key.
    secret = session.generate_key(
        KeyType.AES, 128, label="demo-secret", template={Attribute.EXTRACTABLE: True}
    )
    ciphertext = secret.encrypt(b"attack at dawn")
    wrapped = aes_key.wrap_key(secret)
    unwrapped = aes_key.unwrap_key(
        ObjectClass.SECRET_KEY, KeyType.AES, wrapped, label="demo-unwrapped"
    )
    print(f"\nWrapped {secret!r} into {len(wrapped)} bytes,")
    print(f"unwrapped it as {unwrapped!r},")
    print(f"which decrypts what the original encrypted: {unwrapped.decrypt(ciphertext)!r}")

    # ECDH: each side combines its private key with the other's public point.
    alice_public, alice_private = session.generate_keypair(
        KeyType.EC, public_template={Attribute.EC_PARAMS: P256}, label="alice"
    )
    bob_public, bob_private = session.generate_keypair(
        KeyType.EC, public_template={Attribute.EC_PARAMS: P256}, label="bob"
    )
    alice_key = alice_private.derive_key(
        KeyType.AES,
        256,
        label="alice-shared",
        mechanism_param=(KDF.NULL, None, bob_public[Attribute.EC_POINT]),
    )
    bob_key = bob_private.derive_key(
        KeyType.AES,
        256,
        label="bob-shared",
        mechanism_param=(KDF.NULL, None, alice_public[Attribute.EC_POINT]),
    )
    message = bob_key.decrypt(alice_key.encrypt(b"shared secret"))
    print(f"\nECDH: Bob decrypts what Alice encrypted with her derived key: {message!r}")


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
        # Read-write: the demo key is kept on the token.
        with token.open(rw=True, user_pin=user_pin) as session:
            user = session.user_type
            user_name = user.name if isinstance(user, keyward.UserType) else hex(user)
            print(f"\nOpened a session on {token} as {user_name}.")
            print(f"16 random bytes from the token: {session.generate_random(128).hex()}")
            typical_request(session)
            key_management(session)
    finally:
        lib.unload()
    return 0


if __name__ == "__main__":
    sys.exit(main())
