"""The group base class of quantizers."""

from ostrel.algorithms.base import OstrelAlgorithm


class OstrelQuantizer(OstrelAlgorithm):
    """Base class of the quantizers: algorithms that store and compute weights at lower precision."""

    algorithm_group = "quantizer"
