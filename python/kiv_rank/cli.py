"""kiv-rank: rank a pool of images by KIV score, from stored detections to the
next batch to label."""

from __future__ import annotations

import argparse
import math
import os
import signal
import sys
from pathlib import Path
from typing import TYPE_CHECKING

from .columns import Columns
from .dependencies import check_pyarrow
from .errors import ImageFailed, InputError, OutputError, Stopped
from .uris import is_uri, local_or_uri
from .workers import raise_if_stopped, send_reports_to, stop_on_signals

if TYPE_CHECKING:
    import pyarrow as pa

PROG = "kiv-rank"
# Failed images named on standard error; the output holds every one.
NAMED_FAILURES = 3
# As a shell reports a process ended by that signal.
STATUS_SIGNALLED = 128
EPILOG = """exit status: 0 every image scored; 1 some image failed (the output is
still written: the whole ranking with failed images last, 'error' saying why,
or the batch picked, which holds none; --failures lists them) or
--fail-fast stopped at one (nothing written); 2 bad usage, unreadable input,
an output that cannot be written or is an input, or a Dask cluster that
failed (nothing written); 130 on SIGINT (Ctrl-C), 143 on SIGTERM and 129 on
SIGHUP (every worker ended, nothing written); 141 when standard output is a
pipe that closes early (quietly, like any Unix tool)."""


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"expected a number from 0 to 1, got {text!r}")
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a count from 0, got {text!r}")
    return value


def _column_limit(text: str) -> tuple[str, int]:
    name, _, most = text.rpartition(":")
    try:
        value = int(most)
    except ValueError:
        value = 0
    if not name or value < 1:
        raise argparse.ArgumentTypeError(f"expected COLUMN:M with M a positive integer, got {text!r}")
    return name, value


def _column_distance(text: str) -> tuple[str, float]:
    name, _, distance = text.rpartition(":")
    try:
        value = float(distance)
    except ValueError:
        value = math.nan
    if not name or not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"expected COLUMN:D with D a positive number, got {text!r}")
    return name, value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < math.inf:
        raise argparse.ArgumentTypeError(f"expected a positive number of seconds, got {text!r}")
    return value


def _four_names(text: str) -> tuple[str, str, str, str]:
    names = tuple(name.strip() for name in text.split(","))
    if len(names) != 4 or not all(names):
        raise argparse.ArgumentTypeError(f"four comma-separated names are needed: {text!r}")
    return names  # type: ignore[return-value]


def _version() -> str:
    from importlib import metadata

    return f"{PROG} {metadata.version('kiv_rs')}"


def build_parser() -> argparse.ArgumentParser:
    from .scoring import IOU_THRESHOLD, SCORE_THRESHOLD
    from .uncertainty import METHODS

    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0], epilog=EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    defaults = Columns()
    parser.add_argument("paths", nargs="+", metavar="PATH", type=local_or_uri,
                        help="Parquet (.parquet) or JSON Lines (.jsonl) files or directories of them")
    parser.add_argument("--out", type=local_or_uri,
                        help="output file: .csv, .parquet or .jsonl (default: CSV on stdout)")
    parser.add_argument("--plot", type=local_or_uri, metavar="PATH.png", help="draw the score distribution")
    parser.add_argument("--failures", type=local_or_uri, metavar="PATH",
                        help="write the failed images (image, detections, error): .csv, .parquet or .jsonl")
    picking = parser.add_argument_group(
        "picking a batch", "with any of these the output is the batch: scored images picked greedily in "
                           "rank order, each unless a constraint forbids it")
    picking.add_argument("--top", type=_positive, metavar="K", help="pick K images (fewer if fewer were scored)")
    picking.add_argument("--per", type=_column_limit, action="append", default=[], metavar="COLUMN:M",
                         help="at most M images per value of an input column holding one value per image "
                              "(video, camera); repeatable")
    picking.add_argument("--spacing", type=_column_distance, metavar="COLUMN:D",
                         help="no two images closer than D in a numeric column (frame, timestamp in seconds), "
                              "within each group of the first --per column")
    picking.add_argument("--exclude", type=local_or_uri, action="append", default=[], metavar="PATH",
                         help="never pick the images listed: an earlier ranking or batch, a file with an image "
                              "column, or text with one key a line; repeatable")
    report = parser.add_argument_group("report")
    report.add_argument("--report", type=local_or_uri, metavar="PATH.html",
                        help="one self-contained HTML page: the run, the scores, the picked images with their "
                             "detections")
    report.add_argument("--report-images", type=_count, metavar="N",
                        help="picked images drawn in the report (default: 100)")
    report.add_argument("--images", type=local_or_uri, metavar="ROOT",
                        help="directory or URI prefix the image keys are relative to (default: the keys are "
                             "paths or URIs)")
    parser.add_argument("--iou-threshold", type=_fraction, default=IOU_THRESHOLD, metavar="X",
                        help=f"IoU that joins two detections into one object (default: {IOU_THRESHOLD})")
    parser.add_argument("--score-threshold", type=_fraction, default=SCORE_THRESHOLD, metavar="X",
                        help="detections whose largest class probability is below X are dropped "
                             f"(default: {SCORE_THRESHOLD})")
    parser.add_argument("--workers", type=_positive, metavar="N",
                        help=f"scoring threads (default: the processors available, {len(os.sched_getaffinity(0))})")
    parser.add_argument("--fail-fast", action="store_true", help="stop at the first image that fails")
    parser.add_argument("--failure-log", type=Path, metavar="FILE",
                        help="append the extension's report of each failing image to FILE (default: discarded)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar")
    parser.add_argument("--dask", metavar="ADDRESS",
                        help="score on the Dask scheduler at ADDRESS, or on a local cluster with 'local'")
    parser.add_argument("--dask-timeout", type=_seconds, default=30.0, metavar="S",
                        help="give up on a Dask scheduler that does not answer, or a cluster without "
                             "workers, after S seconds (default: 30)")
    parser.add_argument("--verbose", action="store_true", help="let Dask's own log lines through to stderr")
    parser.add_argument("--version", action="version", version=_version())
    names = parser.add_argument_group("column names")
    names.add_argument("--image-column", default=defaults.image)
    names.add_argument("--box-columns", type=_four_names, default=defaults.boxes, metavar="A,B,C,D")
    names.add_argument("--prob-column", default=defaults.probabilities)
    names.add_argument("--uncertainty-column", default=defaults.uncertainty)
    names.add_argument("--scale-column", default=defaults.scale,
                       help=f"without a column '{defaults.scale}', every detection is at scale 0")
    parser.add_argument("--uncertainty", choices=METHODS,
                        help="derive the uncertainty from the class probabilities (the uncertainty column is "
                             "not read)")
    return parser


def run(args: argparse.Namespace) -> int:
    check_pyarrow()
    from . import api
    from .dependencies import installed
    from .excluding import read_keys
    from .outputs import check_outputs, staging
    from .phases import phase
    from .plot import check_plot, plot_scores
    from .reading import find_sources
    from .report import check_report, write_report
    from .writing import check_target, write_ranking

    columns = Columns(args.image_column, args.box_columns, args.prob_column, args.uncertainty_column,
                      args.scale_column, args.uncertainty)
    thresholds = {"iou_threshold": args.iou_threshold, "score_threshold": args.score_threshold}
    for table in (args.out, args.failures):
        if table is not None:
            check_target(table)
    if args.plot is not None:
        check_plot(args.plot)
    if args.report is not None:
        check_report(args.report, args.images)
    elif args.images is not None or args.report_images is not None:
        raise InputError("--images and --report-images go with --report")
    if args.dask:
        installed("distributed", "dask", "--dask")
    outputs = [path for path in (args.out, args.plot, args.failure_log, args.failures, args.report)
               if path is not None]
    found = [source.path for source in find_sources(args.paths)]
    check_outputs(outputs, [*found, *args.exclude])
    excluded = [read_keys(path, columns.image) for path in args.exclude]
    keep = [name for name, _ in args.per] + ([args.spacing[0]] if args.spacing else [])
    # The files found stand for the paths given: their directories are not
    # searched again. A store's prefixes are, rather than asked about each object.
    paths = args.paths if any(is_uri(path) for path in args.paths) else found
    send_reports_to(None if args.failure_log is None else str(args.failure_log.resolve()))
    if args.dask:
        from .cluster import rank_dask_files

        ranking = rank_dask_files(paths, args.dask, args.workers, columns=columns, **thresholds,
                                  fail_fast=args.fail_fast, progress=False if args.quiet else None,
                                  timeout=args.dask_timeout, verbose=args.verbose, keep=keep)
    else:
        ranking = api.rank_files(paths, columns=columns, **thresholds, workers=args.workers,
                                 fail_fast=args.fail_fast, progress=False if args.quiet else None, keep=keep)
    raise_if_stopped()
    picked = None
    if args.top is not None or args.per or args.spacing is not None or args.exclude:
        with phase(f"picking from {ranking.scored:,} images", False if args.quiet else None):
            picked = ranking.pick(args.top, per=args.per, spacing=args.spacing, exclude=excluded)
    written = [str(path) for path in (args.out, args.failures, args.plot, args.report)
               if path is not None] or ["standard output"]
    # CSV going to a terminal shows itself.
    shown = not (args.quiet or (args.out is None and sys.stdout is not None and sys.stdout.isatty()))
    with phase(f"writing {' and '.join(written)}", None if shown else False), staging() as stage:
        write_ranking(ranking.table if picked is None else picked.table, args.out, stage)
        if args.failures is not None:
            write_ranking(ranking.failures(), args.failures, stage)
        if args.plot is not None:
            plot_scores(ranking.table, None if picked is None else picked.walked, args.plot, stage,
                        picked=None if picked is None else len(picked.positions))
        if args.report is not None:
            write_report(ranking, args.report, stage, picked=picked, images=args.images,
                         shown=100 if args.report_images is None else args.report_images,
                         settings=_settings(args, columns),
                         progress=False if args.quiet else None)
        raise_if_stopped()
    _tell_failures(ranking.table)
    _tell(ranking.summary(picked))
    return 1 if ranking.failed else 0


def _settings(args: argparse.Namespace, columns: Columns) -> dict[str, str]:
    """The run as the report tells it: what was read and how it was picked."""
    settings = {
        "inputs": ", ".join(map(str, args.paths)),
        "IoU threshold": f"{args.iou_threshold:g}",
        "score threshold": f"{args.score_threshold:g}",
        "uncertainty": f"derived: {args.uncertainty}" if args.uncertainty else f"column '{columns.uncertainty}'",
    }
    picking = {"--top": args.top, "--per": ", ".join(f"{name}:{most}" for name, most in args.per),
               "--spacing": args.spacing and f"{args.spacing[0]}:{args.spacing[1]:g}",
               "--exclude": ", ".join(map(str, args.exclude))}
    settings.update({option: str(value) for option, value in picking.items() if value})
    return settings


def _tell_failures(table: pa.Table) -> None:
    import pyarrow.compute as pc

    failed = table.filter(pc.is_valid(table.column("error")))
    for row in failed.slice(0, NAMED_FAILURES).to_pylist():
        _tell(f"image {row['image']!r} failed: {row['error']}")
    if failed.num_rows > NAMED_FAILURES:
        _tell(f"and {failed.num_rows - NAMED_FAILURES:,} more failed images")


def _tell(line: str) -> None:
    """One line on standard error. A full or closed standard error changes
    nothing of the run's outcome: the line is lost, and so are later ones."""
    try:
        print(f"{PROG}: {line}", file=sys.stderr, flush=True)
    except OSError:
        _quiet(2)


def _hold_standard_streams() -> None:
    """A standard stream closed at start (`>&-`) is held open on /dev/null:
    otherwise the next file opened would take its number, and what is meant
    for that stream (a worker's, say) would land in the file. Standard output
    is held read-only, so that writing the ranking there fails as it should;
    standard error write-only, so that the run goes on without it."""
    for fd, flags in ((0, os.O_RDONLY), (1, os.O_RDONLY), (2, os.O_WRONLY)):
        try:
            os.fstat(fd)
        except OSError:
            held = os.open(os.devnull, flags)
            if held != fd:
                os.dup2(held, fd)
                os.close(held)
    if sys.stderr is None:
        sys.stderr = open(2, "w", closefd=False)


def _quiet(fd: int) -> None:
    """Standard output or error onto /dev/null, so that the interpreter's last
    flush does not meet the closed pipe or the full disk again."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    _hold_standard_streams()
    stop_on_signals()
    try:  # a signal may also arrive while another outcome is told
        try:
            return run(build_parser().parse_args(argv))
        except OutputError as error:
            _quiet(1)  # what a failed write to it left behind is not to be written
            _tell(str(error))
            return 2
        except InputError as error:
            _tell(str(error))
            return 2
        except ImageFailed as error:
            _tell(f"{error} (--fail-fast: nothing written)")
            return 1
        except BrokenPipeError:
            _quiet(1)
            return STATUS_SIGNALLED + signal.SIGPIPE
    except Stopped as stop:
        _tell(f"stopped by {signal.Signals(stop.signum).name}; nothing written")
        return STATUS_SIGNALLED + stop.signum
