"""The base library's logger."""

import logging
import sys
from typing import Any, Optional, Union

ostrel_logger = logging.getLogger("ostrel")
if not ostrel_logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(levelname)s - %(message)s"))
    ostrel_logger.addHandler(_handler)
    ostrel_logger.setLevel(logging.INFO)


class OstrelLoggerContext:
    """Sets the logger's level while the context is entered and restores it on leaving.

    With `verbose` true the logger keeps its level, so everything it shows stays visible;
    otherwise only records at `logging_level` and above pass. Exceptions pass through.
    """

    def __init__(self, verbose: bool = False, logging_level: Union[int, str] = logging.WARNING) -> None:
        self.verbose = verbose
        self.logging_level = logging_level
        self._saved_level: Optional[int] = None

    def __enter__(self) -> "OstrelLoggerContext":
        self._saved_level = ostrel_logger.level
        if not self.verbose:
            ostrel_logger.setLevel(self.logging_level)
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self._saved_level is not None:
            ostrel_logger.setLevel(self._saved_level)
            self._saved_level = None
