"""``python -m keyward``: the ``keyward`` command."""

import sys

from .cli import main

sys.exit(main())
