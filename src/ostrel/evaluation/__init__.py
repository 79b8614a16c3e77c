"""Evaluation of models: tasks, metrics and the agent that runs them."""
