"""Group base classes of the algorithms that the base library applies."""
