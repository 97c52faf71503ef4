"""Telling a URI (s3://bucket/key) from a local path, without importing pyarrow:
the command line parses its arguments before the fork server starts."""

from __future__ import annotations

import re
from pathlib import Path
from urllib.parse import unquote, urlsplit

from .errors import InputError

URI = re.compile(r"^([a-zA-Z][a-zA-Z0-9+.-]+)://([^/]*)")


def is_uri(name: str | Path) -> bool:
    return isinstance(name, str) and URI.match(name) is not None


def local_or_uri(name: str | Path) -> Path | str:
    """A path as given: a URI stays as written (a Path would fold its '//'),
    and a file:// URI is the local path it names, so that it is read, checked
    and written as any local path is."""
    if isinstance(name, Path) or not is_uri(name):
        return Path(name)
    if name[:7].lower() != "file://":
        return name
    parts = urlsplit(name)
    if parts.netloc not in ("", "localhost") or not parts.path.startswith("/"):
        raise InputError(f"{name}: a file URI names an absolute local path: file:///path/to/it")
    return Path(unquote(parts.path))
