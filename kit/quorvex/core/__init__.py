"""Stand-in for the kit's core package."""
