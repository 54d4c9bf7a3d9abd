"""Native libraries of the platform: the fxlink module and the CTP bindings."""
