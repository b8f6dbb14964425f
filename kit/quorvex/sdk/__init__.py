"""Stand-in for the kit's SDK package."""
