"""Stand-in for the kit's Brazilian document package."""
