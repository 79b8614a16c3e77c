"""Recovery algorithms: finetuning what compression left of a model's quality."""

from ostrel.algorithms.base import OstrelAlgorithm


class OstrelRecoverer(OstrelAlgorithm):
    """Base class of the recoverers."""

    algorithm_group = "recoverer"
