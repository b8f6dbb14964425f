"""Stand-in for the kit's top-level package."""
