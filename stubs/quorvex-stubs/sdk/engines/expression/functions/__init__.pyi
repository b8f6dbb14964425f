from . import base as base
from . import date as date
from . import list as list
from . import logic as logic
from . import math as math
from . import string as string
from . import miscellaneous as miscellaneous
