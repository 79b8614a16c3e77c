"""The group base class of cachers."""

from ostrel.algorithms.base import OstrelAlgorithm


class OstrelCacher(OstrelAlgorithm):
    """Base class of the cachers: algorithms that skip backbone evaluations of a diffusion run."""

    algorithm_group = "cacher"
