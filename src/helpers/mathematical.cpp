// quorvex.sdk.engines.helpers.mathematical (module frame; its contents come next).
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.helpers.mathematical", nullptr, 0, nullptr, nullptr,
    nullptr,               nullptr,                         nullptr,
};

}  // namespace

PyModuleDef* mathematical_def() { return &def; }

}  // namespace qx::helpers
