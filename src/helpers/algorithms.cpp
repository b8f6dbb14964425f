// quorvex.sdk.engines.helpers.algorithms (module frame; its contents come next).
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.helpers.algorithms", nullptr, 0, nullptr, nullptr,
    nullptr,               nullptr,                         nullptr,
};

}  // namespace

PyModuleDef* algorithms_def() { return &def; }

}  // namespace qx::helpers
