"""The package's pruning algorithms."""
