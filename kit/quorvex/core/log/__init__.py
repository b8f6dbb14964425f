"""Stand-in for the kit's logger: a thin layer over the standard `logging` module."""

import logging


class Logger:
    """A named logger with the kit's operations; `deprecated` logs a warning-level notice."""

    def __init__(self, name=None):
        self.name = name
        self._logger = logging.getLogger(name)

    def debug(self, msg, *args, **kwargs):
        self._logger.debug(msg, *args, **kwargs)

    def info(self, msg, *args, **kwargs):
        self._logger.info(msg, *args, **kwargs)

    def warning(self, msg, *args, **kwargs):
        self._logger.warning(msg, *args, **kwargs)

    def error(self, msg, *args, **kwargs):
        self._logger.error(msg, *args, **kwargs)

    def deprecated(self, msg, *args, **kwargs):
        self._logger.warning("DEPRECATED: " + str(msg), *args, **kwargs)
