// quorvex.sdk.engines.expression.functions: the package of the function modules; it binds no
// names of its own.
#include "common/module_frame.h"
#include "expression/modules.h"

namespace qx::expression {
namespace {

constexpr ModuleSpec kSpec = {.name = "quorvex.sdk.engines.expression.functions"};

}  // namespace

PyModuleDef* functions_def() { return module_def<kSpec>(); }

}  // namespace qx::expression
