"""Engine services of the package."""
