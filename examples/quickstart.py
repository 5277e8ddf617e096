"""Load a PKCS #11 provider, look at its slots and tokens, open a session and draw random bytes.

Settings come from the environment (`make demo` sets them for a throwaway SoftHSM token):
KEYWARD_MODULE is the provider library's path, KEYWARD_TOKEN_LABEL the label of the token to use
(default "keyward-demo") and KEYWARD_USER_PIN the user PIN of that token.
"""
import os
import sys

import keyward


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
    finally:
        lib.unload()
    return 0


if __name__ == "__main__":
    sys.exit(main())
