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

// The math function module
inline constexpr char kClipBounds[] = "One of min_value or max_value must be given.";
inline constexpr char kWeightsLength[] = "Value and weights must have the same length.";
inline constexpr char kToFloatFixedDeprecated[] =
    "Expression Engine 'to_float_fixed' is deprecated use 'round' instead.";
inline constexpr char kRoundDownDeprecated[] =
    "Expression Engine 'round_down' is deprecated use 'floor' instead.";
inline constexpr char kRoundUpDeprecated[] =
    "Expression Engine 'round_up' is deprecated use 'ceil' instead.";
inline constexpr char kPrecisionTooBig[] = "precision too big";  // the host's own text
inline constexpr char kScaleTooLarge[] = "10 ** %S is too large for a scale factor";
inline constexpr char kIntegerOverflow[] = "integer result out of bounds for %S";

// Date module: shifting dates, counting periods, the deprecated day count
inline constexpr char kDateDeltaLength[] = "`date` and `period` must have the same length";
inline constexpr char kDateDeltaTextPeriod[] = "`period` array cannot have string type";
inline constexpr char kDatesDiffLength[] = "`start_date` and `end_date` must have the same length";
inline constexpr char kDaysRangeDeprecated[] =
    "Expression Engine 'days_range' is deprecated use 'dates_diff' instead.";
inline constexpr char kDaysRangePeriodicity[] =
    "Invalid periodicity. Please choose one of the following: D, B.";

}  // namespace qx::messages
