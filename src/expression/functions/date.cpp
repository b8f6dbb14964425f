// quorvex.sdk.engines.expression.functions.date: the date functions of the expression language.
#include "common/module_frame.h"
#include "expression/functions/base.h"
#include "expression/functions/date_business.h"
#include "expression/modules.h"

namespace qx::expression::functions {
namespace {

constexpr ModuleSpec kSpec = {
    .name = "quorvex.sdk.engines.expression.functions.date",
    .header = "from datetime import time\n"
              "from typing import Any\n"
              "import numpy as np\n"
              "from quorvex.core.datetime import Date, DateTime\n"
              "from quorvex.core.datetime.date_mixin import timedelta\n"
              "from quorvex.core.datetime.date_settings import DEFAULT_DATE_FORMAT\n"
              "from quorvex.core.log import Logger\n"
              "from quorvex.sdk.engines.expression.functions.base import cast_date, cast_int, "
              "cast_np_array, cast_string, vectorize\n"
              "log = Logger(name=__name__)",
    .functions = date_business::kBusinessRows,
};

}  // namespace

PyModuleDef* date_def() { return module_def<kSpec>(); }

}  // namespace qx::expression::functions
