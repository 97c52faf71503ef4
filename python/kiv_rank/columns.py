"""Which input columns hold each part of a detection."""

from __future__ import annotations

from collections.abc import Collection
from dataclasses import dataclass

from .errors import InputError
from .uncertainty import METHODS

# Without a column of this name, every detection is at scale 0: a detector run at one scale.
DEFAULT_SCALE = "scale"


@dataclass(frozen=True)
class Columns:
    """Column names of a detection table; every one can be renamed. With
    `derived_uncertainty` (one of uncertainty.METHODS), the uncertainty is
    computed from the class probabilities and its column is not read."""

    image: str = "image"
    boxes: tuple[str, str, str, str] = ("x_min", "y_min", "x_max", "y_max")
    probabilities: str = "class_probabilities"
    uncertainty: str = "uncertainty"
    scale: str = DEFAULT_SCALE
    derived_uncertainty: str | None = None

    def __post_init__(self) -> None:
        if len(self.boxes) != 4:
            raise InputError(f"four box columns are needed (x_min, y_min, x_max, y_max), got {len(self.boxes)}")
        if self.derived_uncertainty not in (None, *METHODS):
            raise InputError(f"uncertainty: expected one of {', '.join(METHODS)}, not {self.derived_uncertainty!r}")
        names = self.names()
        if len(set(names)) != len(names):
            raise InputError(f"column names must differ: {', '.join(names)}")

    def names(self) -> list[str]:
        """Every column read, key first."""
        uncertainty = [] if self.derived_uncertainty else [self.uncertainty]
        return [self.image, *self.boxes, self.probabilities, *uncertainty, self.scale]

    def optional(self) -> tuple[str, ...]:
        """The columns an input may lack: the scale under its usual name (a
        renamed one is asked for, and a misspelt name must not pass unseen)."""
        return (self.scale,) if self.scale == DEFAULT_SCALE else ()

    def among(self, names: Collection[str]) -> tuple[str, ...]:
        """The given names in column order."""
        return tuple(name for name in self.names() if name in names)
