"""Data modules of the package."""
