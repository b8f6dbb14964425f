"""Stand-in for the kit's settings: one object whose attributes are the settings keys."""


class Settings:
    ENGINES_EXPRESSION_DEFAULT_DATA_TYPES = ("cpp_var", "str_var")
    SIMPLE_UNIQUE_ID_LENGTH = 10


settings = Settings()
