"""Sphinx configuration of keyward's documentation (built by `make docs`)."""

from importlib.metadata import version as _version

project = "keyward"
author = "The keyward developers"
copyright = "2026, The keyward developers"
release = _version("keyward")
version = release

extensions = ["sphinx.ext.autodoc"]

# The API pages document the installed package (its native module is built, not in the tree).
autodoc_default_options = {"members": True, "show-inheritance": True}
autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_preserve_defaults = True
# The docstrings' examples are doctests; shown as they are.
trim_doctest_flags = True

# `text` in single backticks names a parameter or attribute in the docstrings.
default_role = "code"

html_theme = "alabaster"
html_title = f"keyward {release}"
exclude_patterns = ["_build"]
