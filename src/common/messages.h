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

// String functions
inline constexpr char kBothArrays[] = "Both source and target cannot be arrays.";
inline constexpr char kConcatLengths[] =
    "All array arguments must have the same length for concatenation.";
inline constexpr char kToLowerNotice[] =
    "Expression Engine 'to_lower' is deprecated use 'lower' instead.";
inline constexpr char kToUpperNotice[] =
    "Expression Engine 'to_upper' is deprecated use 'upper' instead.";
inline constexpr char kSubstringNotice[] =
    "Expression Engine 'substring' is deprecated. Use 'str_slice' function instead.";
// The host's texts for a fill character that str.center and its siblings refuse.
inline constexpr char kFillType[] = "The fill character must be a unicode character, not %.100s";
inline constexpr char kFillLength[] = "The fill character must be exactly one character long";

}  // namespace qx::messages
