"""A Ctrl-C during a single-image run of the command line: its exit status
says what is on the disk. One that arrives while an output is being made is
acted on only once that output is whole: 130 when an output asked for is
missing (the file that was there stays as it was), and 0 when every output
was written first. The signal is sent from within the run, at a chosen
step, so that the step it falls in is certain."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

# Runs the command line with one native function wrapped: it sends SIGINT
# to the process before or after calling the real one.
RUN = textwrap.dedent("""
    import os, signal, sys
    from kalvexon import _native
    name, when = sys.argv[1], sys.argv[2]
    real = getattr(_native, name)

    def wrapped(*args, **kwargs):
        if when == "before":
            os.kill(os.getpid(), signal.SIGINT)
        result = real(*args, **kwargs)
        if when == "after":
            os.kill(os.getpid(), signal.SIGINT)
        return result

    setattr(_native, name, wrapped)
    from kalvexon._cli import main
    sys.exit(main(sys.argv[3:]))
""")

OLD = b"the file that was there"


@pytest.mark.parametrize(
    "name, when, extra, status, replaced",
    [
        # The file road: the signal arrives while it works and is seen when
        # it returns, with the map in place.
        ("edges_file", "before", [], 0, True),
        ("edges_file", "after", [], 0, True),
        # The image read first (for --contours): the map is not begun yet.
        ("read_image", "after", ["--contours", "{tmp}/c.json"], 130, False),
        # The map is written, the contours are not.
        ("edges_image", "after", ["--contours", "{tmp}/c.json"], 130, True),
        # Both are written before the interrupt is acted on.
        ("contour_body", "after", ["--contours", "{tmp}/c.json"], 0, True),
    ],
)
def test_the_status_says_what_is_on_the_disk(camera, tmp_path, name, when, extra, status, replaced):
    out = tmp_path / "e.png"
    out.write_bytes(OLD)
    args = ["edges", str(camera), "-o", str(out), *[word.format(tmp=tmp_path) for word in extra]]
    done = subprocess.run([sys.executable, "-c", RUN, name, when, *args], capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stderr
    assert (out.read_bytes() != OLD) == replaced
    if status == 0:
        assert "interrupted after every output was written" in done.stderr
        assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")], "a temporary file was left"
    else:
        assert done.stderr.strip().endswith("interrupted"), done.stderr
