"""The group base class of compilers."""

from ostrel.algorithms.base import OstrelAlgorithm


class OstrelCompiler(OstrelAlgorithm):
    """Base class of the compilers: algorithms that make a model's computation run faster as it is."""

    algorithm_group = "compiler"
