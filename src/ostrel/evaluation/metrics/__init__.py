"""Metrics of the evaluation: stateless ones measure a model, stateful ones accumulate over batches."""
