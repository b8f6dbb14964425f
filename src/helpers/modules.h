// The modules of the package quorvex.sdk.engines.helpers, one source file each.
#pragma once

#include "common/ref.h"

namespace qx::helpers {

PyModuleDef* algorithms_def();
PyModuleDef* formater_def();
PyModuleDef* functions_def();
PyModuleDef* mathematical_def();
PyModuleDef* mixin_lib_def();
PyModuleDef* python2_def();
PyModuleDef* transform_def();

}  // namespace qx::helpers
