"""Stand-in for the kit's engines package; the engines themselves come from their extensions."""
