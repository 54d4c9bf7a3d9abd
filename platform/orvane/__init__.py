"""Orvane platform package (stand-ins for the host platform: channels, records, backtest engine, CTP bindings, simulated broker)."""
