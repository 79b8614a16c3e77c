"""The base library: configuration, algorithm groups, model checks and logging.

Nothing heavy is imported here; each service lives in its own module.
"""

from ostrel.engine.ostrel_model import OstrelModel

__all__ = ["OstrelModel"]
