// The system's fixed message texts, byte for byte as callers see them (typos included), one
// home for both extensions. Formats are for PyErr_Format / PyUnicode_FromFormat, so %U, %R and
// %S keep the host's own str and repr.
#pragma once

namespace qx::messages {

// The element-wise decorator and the function table
inline constexpr char kListValue[] = "Input value must be a a NumPy array.";  // sic
inline constexpr char kArgCount[] = "%S takes %zd arguments but %zd was given.";
inline constexpr char kUnexpectedKeyword[] = "%S got an unexpected keyword argument.";
inline constexpr char kDuplicate[] = "Duplicate function name: %U.";

// Cast helpers
inline constexpr char kCastDateWarning[] = "Datetime to_date forced to default: %S, %S -> %S, %S";

}  // namespace qx::messages
