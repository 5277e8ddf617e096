"""Load a PKCS #11 provider and describe it.

Settings come from the environment (`make demo` sets them for a throwaway SoftHSM token):
KEYWARD_MODULE is the provider library's path.
"""
import os
import sys

import keyward


def main() -> int:
    module = os.environ.get("KEYWARD_MODULE")
    if not module:
        print("Set KEYWARD_MODULE to the path of a PKCS #11 provider library.", file=sys.stderr)
        return 2
    lib = keyward.lib(module)
    try:
        print(lib)
    finally:
        lib.unload()
    return 0


if __name__ == "__main__":
    sys.exit(main())
