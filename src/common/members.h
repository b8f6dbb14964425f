// The 3.12 names of the member-definition constants (PyMemberDef types and flags), on every
// supported version.
#pragma once

#include "common/ref.h"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif
