"""Data modules: the datasets of a task and the loaders the algorithms train and evaluate on."""
