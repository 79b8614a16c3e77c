"""Training support for diffusion pipelines: schedulers, predictions, distillation data."""
