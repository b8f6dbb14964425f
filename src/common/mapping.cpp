#include "common/mapping.h"

#include "common/messages.h"

namespace qx::detail {

void raise_dict_changed(bool size_changed) noexcept {
  PyErr_SetString(PyExc_RuntimeError,
                  size_changed ? messages::kDictChangedSize : messages::kDictKeysChanged);
}

}  // namespace qx::detail
