// quorvex.sdk.engines.expression.functions.date: an empty module until its functions are written.
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.date",
};

}  // namespace

PyModuleDef* date_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
