"""Where jobs run: threads of this process, or the calling thread; and how a
signal stops a run.

pyarrow's reads and the extension's batch call let go of the interpreter lock,
so threads share the work as processes would, without a process to start,
feed, pickle for or leave behind: whatever ends the run ends every worker.
"""

from __future__ import annotations

import os
import queue
import signal
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import Executor, Future
from contextlib import contextmanager
from typing import Any

from .errors import Stopped

# Where the extension's report of each failing image goes (appended): None, nowhere.
_reports: str | None = None


def send_reports_to(path: str | None) -> None:
    """Runs from now on append the extension's report of each failing image to path (None: discard them)."""
    global _reports
    _reports = path


def reports_path() -> str | None:
    return _reports


# Ctrl-C; what `timeout`, systemd and Kubernetes send; a terminal closed or an ssh session dropped.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The signal that stopped the run, and the process whose handlers are ours.
_signalled: int | None = None
_handlers_owner: int | None = None


def stop_on_signals() -> None:
    """SIGINT, SIGTERM and SIGHUP raise Stopped in the main thread, once: a
    second must not cut the workers' clean-up short. A signal the run was
    started ignoring (SIGHUP under nohup, SIGINT in a script's background job)
    stays ignored."""
    global _handlers_owner
    for handled in STOPPING_SIGNALS:
        if signal.getsignal(handled) is not signal.SIG_IGN:
            signal.signal(handled, _stop)
    if _handlers_owner is None:
        os.register_at_fork(after_in_child=_leave_signals_to_the_parent)
    _handlers_owner = os.getpid()


def _leave_signals_to_the_parent() -> None:
    """A process forked from the run (a worker of `--dask local`) does not
    stop as the run does: Ctrl-C reaches the whole group, and the run ends its
    children itself; any other signal ends it as it would end any process."""
    if _handlers_owner in (None, os.getpid()):
        return
    for handled in STOPPING_SIGNALS:
        if signal.getsignal(handled) is _stop:
            signal.signal(handled, signal.SIG_IGN if handled == signal.SIGINT else signal.SIG_DFL)


def stop_signal() -> int | None:
    """The signal that stopped the run, if one did."""
    return _signalled


def raise_if_stopped() -> None:
    """Raises Stopped again where a signal came before: the handler's own
    exception may have been swallowed by code it interrupted (a finalizer's,
    say), and a stopped run must neither go on nor write anything."""
    if _signalled is not None:
        raise Stopped(_signalled)


def _stop(signum: int, frame: object) -> None:
    global _signalled
    for handled in STOPPING_SIGNALS:
        signal.signal(handled, signal.SIG_IGN)
    _signalled = signum
    raise Stopped(signum)


class WorkerThreads(Executor):
    """`workers` threads of this process, all started at once, each taking
    the next job in turn."""

    def __init__(self, workers: int) -> None:
        self._jobs: queue.SimpleQueue[tuple[Future[Any], Callable[..., Any], tuple[Any, ...], dict[str, Any]] | None]
        self._jobs = queue.SimpleQueue()
        self._threads: list[threading.Thread] = []
        try:
            for i in range(workers):
                self._threads.append(threading.Thread(target=self._work, name=f"kiv-rank worker {i}", daemon=True))
                self._threads[-1].start()
        except BaseException:
            self._threads = [thread for thread in self._threads if thread.ident is not None]  # those started
            self.shutdown()
            raise

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future[Any]:
        future: Future[Any] = Future()
        self._jobs.put((future, fn, args, kwargs))
        return future

    def _work(self) -> None:
        while (job := self._jobs.get()) is not None:
            future, fn, args, kwargs = job
            if not future.set_running_or_notify_cancel():
                continue
            try:
                future.set_result(fn(*args, **kwargs))
            except BaseException as error:  # noqa: BLE001 (the caller's to raise)
                future.set_exception(error)

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        if cancel_futures:
            while True:
                try:
                    job = self._jobs.get_nowait()
                except queue.Empty:
                    break
                if job is not None:
                    job[0].cancel()
        for _ in self._threads:
            self._jobs.put(None)
        if wait:
            for thread in self._threads:
                thread.join()


class _SignalsHeld:
    """The stopping signals kept waiting from here until release(), which
    puts back the handlers they would have met and raises them there. (Masking
    them would not do: a thread that pyarrow started has them unmasked and
    hands them to the interpreter at once.)"""

    def __init__(self) -> None:
        self._held: list[int] = []
        self._handlers: dict[int, Any] = {}
        if threading.current_thread() is threading.main_thread():  # only there are handlers set
            self._handlers = {held: signal.signal(held, self._hold) for held in STOPPING_SIGNALS}

    def _hold(self, signum: int, frame: object) -> None:
        self._held.append(signum)

    def release(self) -> None:
        for held, handler in self._handlers.items():
            signal.signal(held, signal.SIG_DFL if handler is None else handler)
        for signum in self._held:
            signal.raise_signal(signum)


@contextmanager
def worker_threads(workers: int) -> Iterator[WorkerThreads]:
    """`workers` scoring threads; on any exception, a signal's among them,
    the jobs not yet started are dropped and the running ones finish."""
    # A signal that comes while the threads start is raised once the pool is
    # whole, where ending it ends every thread: none is left waiting for jobs.
    held = _SignalsHeld()
    try:
        pool = WorkerThreads(workers)
    except BaseException:
        held.release()
        raise
    try:
        held.release()
        raise_if_stopped()
        yield pool
        pool.shutdown(wait=True)
    except BaseException:
        pool.shutdown(wait=True, cancel_futures=True)
        raise


class InProcess(Executor):
    """Runs each job at once on the calling thread: for a process that is itself one of many workers."""

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Future[Any]:
        future: Future[Any] = Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except Exception as error:
            future.set_exception(error)
        return future
