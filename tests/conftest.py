import helpers  # noqa: F401  (loading order: helpers, then expression)
