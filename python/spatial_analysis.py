"""Region measures of quadrel: Jaccard similarity, overlap ratio, compactness.

The module is compiled into quadrel's extension file, which exports its own
initialisation function. This file only loads it from there under its own
name, so that `import spatial_analysis` and `quadrel.spatial_analysis` give
one and the same module object, whichever is imported first.
"""

import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import find_spec, module_from_spec, spec_from_file_location


def _load_from_quadrel():
    origin = find_spec("quadrel").origin
    spec = spec_from_file_location(__name__, origin, loader=ExtensionFileLoader(__name__, origin))
    return module_from_spec(spec)


sys.modules[__name__] = _load_from_quadrel()
