// quorvex.sdk.engines.expression.functions.logic: an empty module until its functions are written.
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.logic",
};

}  // namespace

PyModuleDef* logic_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
