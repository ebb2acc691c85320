"""quix: magnetic field-line analysis on cylindrical field grids.

The compiled kernels live in ``quix._quix_ext``; every public name of that
module is re-exported here.
"""

from . import _quix_ext
from ._quix_ext import __version__

__all__ = [name for name in dir(_quix_ext) if not name.startswith("_")]
globals().update({name: getattr(_quix_ext, name) for name in __all__})
