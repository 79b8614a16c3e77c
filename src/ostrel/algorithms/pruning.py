"""The group base class of pruners."""

from ostrel.algorithms.base import OstrelAlgorithm


class OstrelPruner(OstrelAlgorithm):
    """Base class of the pruners: algorithms that remove parts of a model or of its inputs."""

    algorithm_group = "pruner"
