"""Utilities of the distributers."""
