"""Tessaform: gradient-boosted partition-local linear models."""

__version__ = "0.1.0"
