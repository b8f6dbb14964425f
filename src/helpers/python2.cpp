// quorvex.sdk.engines.helpers.python2 (module frame; its contents come next).
#include "helpers/modules.h"

namespace qx::helpers {
namespace {

PyModuleDef def = {
    PyModuleDef_HEAD_INIT, "quorvex.sdk.engines.helpers.python2", nullptr, 0, nullptr, nullptr,
    nullptr,               nullptr,                         nullptr,
};

}  // namespace

PyModuleDef* python2_def() { return &def; }

}  // namespace qx::helpers
