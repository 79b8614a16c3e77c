"""Configuration of algorithms and their hyperparameters."""
