"""Children forked while the run makes its local cluster die with the run; others do not."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="reads /proc")

PARENT = textwrap.dedent("""
    import os, sys, time
    from kiv_rank.orphans import children_end_with_this_process

    def fork_two_generations():
        child = os.fork()
        if child == 0:
            grandchild = os.fork()
            if grandchild == 0:
                time.sleep(60)
                os._exit(0)
            print(grandchild, flush=True)
            time.sleep(60)
            os._exit(0)
        print(child, flush=True)

    if sys.argv[1] == "within":
        with children_end_with_this_process():
            fork_two_generations()
    else:
        with children_end_with_this_process():
            pass
        fork_two_generations()
    time.sleep(60)
""")


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("forked, end_with_parent", [("within", True), ("after", False)])
def test_forked_children_end_with_their_parent_only_within_the_block(forked, end_with_parent):
    with subprocess.Popen([sys.executable, "-c", PARENT, forked], stdout=subprocess.PIPE, text=True,
                          start_new_session=True) as parent:
        try:
            children = [int(parent.stdout.readline()), int(parent.stdout.readline())]
            assert all(map(_alive, children))
            os.kill(parent.pid, signal.SIGKILL)
            deadline = time.monotonic() + (10 if end_with_parent else 1)
            while any(map(_alive, children)) and time.monotonic() < deadline:
                time.sleep(0.02)
            assert [_alive(pid) for pid in children] == [not end_with_parent] * 2
        finally:
            os.killpg(parent.pid, signal.SIGKILL)
