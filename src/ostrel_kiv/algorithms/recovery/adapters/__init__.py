"""Adapters: what a recoverer makes trainable in a frozen model."""


class OstrelAdapter:
    """Base class of the adapters.

    An adapter is used through its class: `adapter_prefix` names it in hyperparameter names,
    configuration views, seeds and log lines; the class methods `get_hyperparameters(task_name)`
    and `activate(model, view, seed=...)` give its configuration space and make its parameters
    trainable, returning `(model, num_activ_param, num_skip_param)`.
    """

    adapter_prefix: str = ""
