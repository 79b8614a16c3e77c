"""Distributers: algorithms that spread a model's work over several devices."""

from ostrel.algorithms.base import OstrelAlgorithm


class OstrelDistributer(OstrelAlgorithm):
    """Base class of the distributers."""

    algorithm_group = "distributer"
