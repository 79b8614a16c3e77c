"""`OstrelKivModel`: what `krell` returns."""

from ostrel.engine.ostrel_model import OstrelModel


class OstrelKivModel(OstrelModel):
    """A model with the configuration `krell` applied to it.

    Attribute access goes to the model, and calling it calls the model through the model's own
    `__call__` attribute, so call wrappers that algorithms installed on a pipeline instance run.
    `destroy()` releases the model.
    """
