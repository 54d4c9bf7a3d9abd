"""Tests of the CTP bindings and the simulated broker."""
