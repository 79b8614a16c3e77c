"""`MetricResult`: one metric's value for one model."""

from dataclasses import dataclass, field
from typing import Any, Dict


@dataclass
class MetricResult:
    """The value `result` of the metric named `name`, measured with the settings `params`."""

    name: str
    params: Dict[str, Any] = field(default_factory=dict)
    result: Any = None

    def __str__(self) -> str:
        return f"{self.name}: {self.result}"
