"""Stand-in for the kit's random-identifier package."""

import secrets
import string

ALPHANUMERIC = string.ascii_letters + string.digits


def generate_random_id(length=10, characters=ALPHANUMERIC):
    """A new random text of `length` characters drawn from `characters`."""
    return "".join(secrets.choice(characters) for _ in range(length))
