// quorvex.sdk.engines.expression.functions.miscellaneous: an empty module until its functions are written.
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.miscellaneous",
};

}  // namespace

PyModuleDef* miscellaneous_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
