"""Model recognition and other engine services of the base library."""
