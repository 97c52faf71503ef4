"""Where a run's files go: checked before any input is read, never over an
input, and written together or not at all.

A file appears only once every file of the run is complete: each is written
beside its target as a file with no name (Linux), or under a temporary one,
and all are named at the end. A run killed before then (SIGKILL, the OOM
killer) leaves nothing behind where files can have no name.
An output that is a symlink is written through to its target; replacing a
file keeps its mode. An output named by URI is held in memory and goes up to
its store as one object before the local files are renamed.
"""

from __future__ import annotations

import errno
import io
import os
import secrets
import stat
import tempfile
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import BinaryIO

from .errors import InputError, OutputError
from .uris import is_uri


def check_outputs(outputs: Iterable[Path | str], inputs: Iterable[Path | str]) -> None:
    """Fails, before anything is read, when an output could not be written or
    would be (by any spelling, symlink or hard link) one of the inputs or another output."""
    taken: dict[tuple[int, int] | Path | str, str] = {}
    for given in inputs:
        key = given if is_uri(given) else _identity(Path(given)) or Path(given).resolve()
        taken[key] = "an input of this run"
    for path in outputs:
        if is_uri(path):
            from .stores import check_object_target

            check_object_target(str(path))
            if path in taken and not _replaces_own_ranking(path, taken[path]):
                raise InputError(f"{path}: is {taken[path]}; refusing to write over it")
            taken[path] = "another output of this run"
            continue
        path = Path(path)
        target = path.resolve()
        if os.path.isdir(target):
            raise InputError(f"{path}: is a directory")
        if not os.path.isdir(target.parent):
            raise InputError(f"{path}: {_missing_folder(path.parent)}")
        identity = _identity(target) or target
        if identity in taken:
            raise InputError(f"{path}: is {taken[identity]}; refusing to write over it")
        taken[identity] = "another output of this run"
        _check_writable(path, target.parent)


def _replaces_own_ranking(uri: str, taken_as: str) -> bool:
    """Whether an input object that an output would replace is a ranking of
    this tool's, which the run does not read when it meets it under a prefix."""
    from .reading import is_ranking

    return taken_as == "an input of this run" and is_ranking(uri)


def _missing_folder(folder: Path) -> str:
    """Why a folder is not there: missing, or a file stands in its path."""
    for above in (folder, *folder.parents):
        if os.path.lexists(above):
            return f"no such directory: {folder}" if os.path.isdir(above) else f"not a directory: {above}"
    return f"no such directory: {folder}"


def _identity(path: Path) -> tuple[int, int] | None:
    try:
        status = path.stat()
    except OSError:
        return None
    return status.st_dev, status.st_ino


def _check_writable(path: Path, folder: Path) -> None:
    try:
        fd = _unnamed_file(folder)
        if fd is None:
            fd, probe = tempfile.mkstemp(dir=folder, prefix=".kiv-rank-probe.")
            os.unlink(probe)
    except OSError as error:
        raise InputError(f"{path}: cannot write there: {error.strerror}") from None
    os.close(fd)


def _unnamed_file(folder: Path) -> int | None:
    """A new file in `folder` that has no name until it is linked there, or
    None where the system or the filesystem has no such files."""
    if not hasattr(os, "O_TMPFILE") or not os.path.isdir("/proc/self/fd"):  # linked through /proc
        return None
    try:
        return os.open(folder, os.O_TMPFILE | os.O_WRONLY | os.O_CLOEXEC, 0o600)
    except OSError as error:
        if error.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            return None
        raise


class _Staged:
    """A file written for `target`: open and unnamed (`fd`), or closed under a temporary name."""

    def __init__(self, target: Path, fd: int | None = None, temporary: str | None = None) -> None:
        self.target, self.fd, self.temporary = target, fd, temporary

    def commit(self) -> None:
        if self.fd is not None:
            os.fchmod(self.fd, _mode_for(self.target))
            # Given a folder, os.link follows the /proc link to the file (linkat's AT_SYMLINK_FOLLOW).
            folder = os.open(self.target.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                while self.temporary is None:
                    name = f".{self.target.name}.{secrets.token_hex(4)}.tmp"
                    try:
                        os.link(f"/proc/self/fd/{self.fd}", name, dst_dir_fd=folder)
                        self.temporary = str(self.target.with_name(name))
                    except FileExistsError:
                        pass
            finally:
                os.close(folder)
        else:
            os.chmod(self.temporary, _mode_for(self.target))
        os.replace(self.temporary, self.target)
        self.temporary = None
        self.discard()

    def discard(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.temporary is not None:
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:
                pass
            self.temporary = None


class Staging:
    """Files written unnamed or under temporary names, named as their targets together."""

    def __init__(self) -> None:
        self._staged: list[_Staged] = []
        self._objects: list[tuple[str, io.BytesIO]] = []

    @contextmanager
    def file(self, path: Path | str) -> Iterator[BinaryIO]:
        if is_uri(path):
            buffer = io.BytesIO()
            self._objects.append((str(path), buffer))
            yield buffer
            return
        target = Path(path).resolve()
        try:
            fd = _unnamed_file(target.parent)
            if fd is None:
                fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp")
                self._staged.append(_Staged(target, temporary=temporary))
                kept_open = False
            else:
                self._staged.append(_Staged(target, fd=fd))
                kept_open = True
            # Closing is part of writing: buffered bytes that do not fit fail there.
            with os.fdopen(fd, "wb", closefd=not kept_open) as out:
                yield out
        except OutputError:
            raise
        except OSError as error:
            raise cannot_write(path, error) from None

    def commit(self) -> None:
        if self._objects:
            from .stores import upload

            for uri, buffer in self._objects:
                upload(uri, buffer.getbuffer())
            self._objects.clear()
        for staged in self._staged:
            try:
                staged.commit()
            except OSError as error:
                raise cannot_write(staged.target, error) from None
        self._staged.clear()

    def discard(self) -> None:
        self._objects.clear()
        for staged in self._staged:
            staged.discard()
        self._staged.clear()


@contextmanager
def staging() -> Iterator[Staging]:
    """Files staged in the block appear when it ends without error; otherwise none does."""
    staged = Staging()
    try:
        yield staged
        staged.commit()
    except BaseException:
        staged.discard()
        raise


def cannot_write(path: Path | str, error: OSError) -> OutputError:
    return OutputError(f"{path}: cannot write it: {error.strerror or ' '.join(str(error).split())}")


def _mode_for(target: Path) -> int:
    try:
        return stat.S_IMODE(target.stat().st_mode)
    except FileNotFoundError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask
