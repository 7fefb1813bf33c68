"""The class server's tests, a package: its conftest is serve.conftest, and
"conftest" stays the name of the others' (tests/gui imports from it)."""
