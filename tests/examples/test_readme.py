"""The README's post-quantum example runs as written, on the fake provider's 3.2 interface (no
real provider here implements ML-KEM or ML-DSA)."""

import re

from conftest import ROOT


def readme_block(heading):
    text = (ROOT / "README.md").read_text()
    section = text.split(f"## {heading}\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_post_quantum_example(fake, fake_lib):
    assert fake_lib.interface_version == (3, 2) and fake_lib.supports_encapsulation
    with fake_lib.get_token(token_label="fake-token").open(
        rw=True, user_pin=fake.USER_PIN
    ) as session:
        exec(readme_block("Post-quantum keys"), {"session": session})
        # Only the two key pairs are left: the example destroys its secret keys.
        assert len(fake.objects()) == 4
