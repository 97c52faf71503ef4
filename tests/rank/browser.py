"""A page opened in headless Chromium, as a user opens a file, watched over
the DevTools protocol on a pipe (--remote-debugging-pipe: JSON messages, each
ended by a NUL byte, into the browser on fd 3 and out of it on fd 4): every
request it makes, every console error, and values read from its DOM."""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def _above_four(fd: int) -> int:
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


class Page:
    def __init__(self, path: Path, timeout: float = 120) -> None:
        self.requests: list[str] = []
        self.errors: list[str] = []
        self._timeout = timeout
        self._profile = tempfile.TemporaryDirectory()
        into_read, self._into = os.pipe()
        self._out, out_write = os.pipe()
        # Above 4, so that putting one where the browser looks cannot close the other.
        into_read, out_write = (_above_four(fd) for fd in (into_read, out_write))
        # bash puts the pipes where the browser looks for them (dash takes one digit only).
        command = (f'exec "{CHROMIUM}" --headless --no-sandbox --disable-gpu --no-first-run '
                   f'--user-data-dir="{self._profile.name}" --remote-debugging-pipe about:blank '
                   f"3<&{into_read} 4>&{out_write}")
        self._browser = subprocess.Popen(["bash", "-c", command], pass_fds=(into_read, out_write),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(into_read)
        os.close(out_write)
        self._buffer = b""
        self._next_id = 0
        target = self._call("Target.createTarget", url="about:blank")["targetId"]
        self._session = self._call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Network", "Runtime", "Log", "Page"):
            self._call(f"{domain}.enable", session=True)
        self._call("Page.navigate", session=True, url=path.resolve().as_uri())
        self._wait_for("Page.loadEventFired")

    def evaluate(self, expression: str) -> object:
        """The value of a JavaScript expression in the page."""
        result = self._call("Runtime.evaluate", session=True, expression=expression, returnByValue=True)
        return result["result"].get("value")

    def screenshot(self, path: Path, width: int = 1280, height: int = 1600) -> None:
        self._call("Emulation.setDeviceMetricsOverride", session=True, width=width, height=height,
                   deviceScaleFactor=1, mobile=False)
        data = self._call("Page.captureScreenshot", session=True, format="png")["data"]
        import base64

        path.write_bytes(base64.b64decode(data))

    def close(self) -> None:
        os.close(self._into)
        try:
            self._browser.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self._browser.kill()
            self._browser.wait()
        os.close(self._out)
        self._profile.cleanup()

    def __enter__(self) -> Page:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _call(self, method: str, session: bool = False, **params: object) -> dict:
        self._next_id += 1
        message: dict[str, object] = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self._session
        os.write(self._into, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._receive()
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def _wait_for(self, event: str) -> None:
        while self._receive().get("method") != event:
            pass

    def _receive(self) -> dict:
        deadline = time.monotonic() + self._timeout
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("Chromium did not answer")
            chunk = os.read(self._out, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed the pipe")
            self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        message = json.loads(raw)
        self._watch(message)
        return message

    def _watch(self, message: dict) -> None:
        method, params = message.get("method"), message.get("params", {})
        if method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])
        elif method == "Runtime.exceptionThrown":
            self.errors.append(params["exceptionDetails"].get("text", "exception"))
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            self.errors.append(" ".join(str(arg.get("value", "")) for arg in params.get("args", [])))
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            self.errors.append(params["entry"].get("text", "error"))
