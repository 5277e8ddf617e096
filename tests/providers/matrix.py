"""What the provider tier's tests share: the providers' description and the skip that names
what a provider lacks."""

from __future__ import annotations

from dataclasses import dataclass, field

import pytest

import keyward

# The name this process and its helpers show p11-kit: the module file registering NSS softokn
# is enabled for this name only, so no other program on the machine loads it.
PROGRAM = "keyward-providers"


def lacks(provider: Provider, what: str) -> None:
    """A visible skip naming the provider and what it lacks (a mechanism, a feature)."""
    pytest.skip(f"lacks {what} ({provider.title})")


@dataclass
class Provider:
    """One provider of the matrix, set up and ready."""

    name: str
    title: str
    module: str
    token_label: str
    user_pin: str | None  # None: its token needs no login
    init_reserved: str | None = None
    # The name the command and p11tool find it by in p11-kit's configuration (else its path).
    module_name: str | None = None
    env: dict[str, str] = field(default_factory=dict)

    def lib(self) -> keyward.lib:
        if self.init_reserved is None:
            return keyward.lib(self.module)
        return keyward.lib(self.module, init_reserved=self.init_reserved)

    def open(self, lib: keyward.lib, rw: bool = True) -> keyward.Session:
        token = lib.get_token(token_label=self.token_label)
        if self.user_pin is None:
            return token.open(rw=rw)
        return token.open(rw=rw, user_pin=self.user_pin)
