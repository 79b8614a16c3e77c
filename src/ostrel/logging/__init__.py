"""Logging of the base library."""
