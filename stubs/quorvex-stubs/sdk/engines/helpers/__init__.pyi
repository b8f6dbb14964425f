from . import transform as transform
from . import algorithms as algorithms
from . import mathematical as mathematical
from . import formater as formater
from . import functions as functions
from . import mixin_lib as mixin_lib
from . import python2 as python2
