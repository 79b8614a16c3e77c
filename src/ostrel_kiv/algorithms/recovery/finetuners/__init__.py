"""Finetuners: train what the adapters made trainable, one task each."""


class OstrelFinetuner:
    """Base class of the finetuners.

    A finetuner is used through its class: `get_hyperparameters(**override_defaults)` gives its
    configuration space, `finetune(model, krell_config, seed, recoverer)` trains the model's
    trainable parameters and returns the model to use from then on.
    """
