"""The optimization agent: finds a configuration of algorithms for a model and a task."""
