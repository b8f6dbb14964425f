"""Stand-in for the kit's random-identifier package."""

import secrets
import string

ALPHANUMERIC = string.ascii_letters + string.digits


def generate_random_id(length=10, characters=ALPHANUMERIC):
    """A new random text of `length` characters drawn from `characters`."""
    drawn = [""] * length  # sized first: a length that no text can reach fails here, at once
    for i in range(length):
        drawn[i] = secrets.choice(characters)
    return "".join(drawn)
