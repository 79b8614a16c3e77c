"""Layer utilities of the package's quantizers."""
