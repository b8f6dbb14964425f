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

// Number formats (helpers module formater)
inline constexpr char kAmountTuple[] = "Cannot read the digits of the amount %R.";
inline constexpr char kNonFiniteAmount[] = "Cannot format %R as a money amount.";
inline constexpr char kNonFiniteScaled[] = "Cannot format %R with a magnitude suffix.";
// The host's own text for `"<b>" + raw` with a raw value that is not a str.
inline constexpr char kConcatenateText[] = "can only concatenate str (not \"%.200s\") to str";

// Mixins (helpers module mixin_lib)
inline constexpr char kPrivateKey[] = "Keys can't start with '_'";

// Miscellaneous functions
inline constexpr char kMultipleValues[] = "Multiple values in a port attribute: %S.";
inline constexpr char kPopEmpty[] = "pop from empty list";  // the host's list.pop() text
inline constexpr char kDropNoneValue[] =
    "drop_none takes an array, a list or a tuple, not '%.200s'";
inline constexpr char kOperatorUnsupported[] =
    "Operator %R cannot compare '%.200s' with '%.200s'";

// The list functions: apply and group_by
inline constexpr char kFunctionNotFound[] = "Function not found: '%U'";
inline constexpr char kGroupLengths[] = "`groups` and `values` must have the same length";
inline constexpr char kGroupAggType[] =
    "`agg` must be a string naming a NumPy function: e.g., 'mean', 'sum'";
inline constexpr char kGroupAggName[] =
    "`agg='%S'` is not a valid permitted NumPy function name. Examples: 'sum', 'mean', 'max', "
    "'min', 'median', 'std'";
inline constexpr char kGroupAggCallable[] = "`np.%S` is not callable.";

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
