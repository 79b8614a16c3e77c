"""Data modules of the base library."""
