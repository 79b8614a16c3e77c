"""The package's quantization algorithms."""
