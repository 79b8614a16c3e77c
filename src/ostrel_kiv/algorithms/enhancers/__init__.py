"""Enhancers: algorithms that improve a model's outputs after it has produced them."""

from ostrel.algorithms.base import OstrelAlgorithm


class OstrelEnhancer(OstrelAlgorithm):
    """Base class of the enhancers."""

    algorithm_group = "enhancer"
