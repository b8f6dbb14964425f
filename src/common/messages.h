// The system's fixed message texts, byte for byte as callers see them (typos included), one
// home for both extensions. Formats are for PyErr_Format / PyUnicode_FromFormat, so %U, %R and
// %S keep the host's own str and repr.
#pragma once

namespace qx::messages {

// The element-wise decorator and the function table
inline constexpr char kListValue[] = "Input value must be a a NumPy array.";  // sic
inline constexpr char kArgCount[] = "%S takes %zd arguments but %zd was given.";
inline constexpr char kWrapperBound[] =
    "vectorize.<locals>.wrapper: a call without one value bound";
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
inline constexpr char kFormatPlaces[] =
    "Format code %R needs a number of decimal places, such as %U2.";
// The host's own text for `"<b>" + raw` with a raw value that is not a str.
inline constexpr char kConcatenateText[] = "can only concatenate str (not \"%.200s\") to str";

// Mixins (helpers module mixin_lib)
inline constexpr char kPrivateKey[] = "Keys can't start with '_'";

// Miscellaneous functions
inline constexpr char kDisplayDeprecated[] =
    "Expression Engine 'display' is deprecated, just remove the function.";
inline constexpr char kGenerateCnpjDeprecated[] =
    "Expression Engine 'generate_cnpj' is deprecated, use 'cnpj_random'.";
inline constexpr char kConditionalDisplayDeprecated[] =
    "Expression Engine 'conditional_display' is deprecated, use 'conditional' or 'map'";
inline constexpr char kWhereDeprecated[] = "Expression Engine 'where' is deprecated, use 'filter'.";
inline constexpr char kSumWhereDeprecated[] =
    "Expression Engine 'sum_where' is deprecated, use 'filter' and 'sum'.";
inline constexpr char kCountWhereDeprecated[] =
    "Expression Engine 'count_where' is deprecated, use 'filter' and 'len'";  // sic: no stop
inline constexpr char kMultipleValues[] = "Multiple values in a port attribute: %S.";
inline constexpr char kPopEmpty[] = "pop from empty list";  // the host's list.pop() text
inline constexpr char kDropNoneValue[] =
    "drop_none takes an array, a list or a tuple, not '%.200s'";
inline constexpr char kOperatorUnsupported[] = "Operator %R cannot compare '%.200s' with '%.200s'";

// The list functions: apply and group_by (apply names a missing function with
// kFunctionNotFound)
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
// The host's text for str.join on a delimiter that is not a str.
inline constexpr char kDelimiterType[] = "delimiter must be str, not %.100s";

// The evaluator: names that the variables or the function table lack (raised from the
// failed lookup's KeyError).
inline constexpr char kVariableNotFound[] = "'Variable not found: '%S'";
inline constexpr char kFunctionNotFound[] = "Function not found: '%S'";

// The validator: values that may not cross the border (key, value and the value's type).
inline constexpr char kInvalidVectorial[] = "Invalid type for vectorial argument %U, %U, %U";
inline constexpr char kInvalidScalar[] = "Invalid type for scalar argument %U, %U, %U";

// Expression texts and trees beyond what the engine takes.
inline constexpr char kNestsTooDeeply[] = "expression nests too deeply to parse";
inline constexpr char kTreeTooDeep[] = "maximum recursion depth exceeded while reading a tree";
inline constexpr char kTreeTooLarge[] = "tree too large to evaluate";
inline constexpr char kTextTooLong[] = "expression text too long";
inline constexpr char kEvaluationTooDeep[] = " while evaluating an expression";
inline constexpr char kRecursionDepth[] = "maximum recursion depth exceeded%s";
inline constexpr char kExpectedTree[] = "expected a lark Tree, got %.200s";

// The host's own texts, for the steps the engine takes the way Python code would.
inline constexpr char kCannotUnpack[] = "cannot unpack non-iterable %.200s object";
inline constexpr char kNotEnoughToUnpack[] = "not enough values to unpack (expected %zd, got %zd)";
inline constexpr char kTooManyToUnpack[] = "too many values to unpack (expected %zd)";
inline constexpr char kStarArgument[] = "%U argument after * must be an iterable, not %.200s";
inline constexpr char kDictChangedSize[] = "dictionary changed size during iteration";
inline constexpr char kDictKeysChanged[] = "dictionary keys changed during iteration";
inline constexpr char kNameNotDefined[] = "name '%U' is not defined";
inline constexpr char kNameNotDefinedText[] = "name '%s' is not defined";  // a C string's
inline constexpr char kCannotImportName[] = "cannot import name '%s' from '%s' (%S)";
inline constexpr char kTupleIndex[] = "tuple index out of range";
inline constexpr char kModuleHasNoAttribute[] = "module '%s' has no attribute '%s'";

// Binding a call to a function's parameters, as the host reports it for a Python function.
inline constexpr char kMissingArguments[] = "%U() missing %zd required %s argument%s: %U";
inline constexpr char kUnexpectedKeywordArgument[] = "%U() got an unexpected keyword argument '%S'";
inline constexpr char kMultipleArgumentValues[] = "%U() got multiple values for argument '%S'";
inline constexpr char kPositionalOnlyAsKeyword[] =
    "%U() got some positional-only arguments passed as keyword arguments: '%U'";
inline constexpr char kTooManyPositional[] =
    "%U() takes %U positional argument%s but %zd%U %s given";
inline constexpr char kMustBeString[] = "%s must be set to a string object";
inline constexpr char kAnnotationsMustBeDict[] = "__annotations__ must be set to a dict object";
inline constexpr char kNotSameObject[] = "Can't pickle %R: it's not the same object as %U";

// Loading the modules of an extension's packages.
inline constexpr char kNoReload[] = "module %R cannot be reloaded: it is built into its extension";
inline constexpr char kNoSuchModule[] = "no built-in module named %R";
inline constexpr char kNotExtensionModule[] = "not an extension module";
inline constexpr char kNotPackagePath[] = "not an extension package path";
inline constexpr char kNoPathHooks[] = "sys.path_hooks is not a list";
inline constexpr char kFindSpecUsage[] = "find_spec(fullname, target=None)";
inline constexpr char kIterModulesUsage[] = "iter_modules(prefix='')";
inline constexpr char kPathHookUsage[] = "path_hook(path)";

// Internal failures: a fault of the engine itself, never of what a caller passes.
inline constexpr char kNoOperation[] = "no operation for this node kind";
inline constexpr char kNoVariables[] = "evaluation without variables";
inline constexpr char kTreeUnusable[] = "syntax tree no longer usable";
inline constexpr char kNotValidator[] = "not the validator module";
inline constexpr char kBadDefault[] = "bad default in parameter list: %s";
inline constexpr char kDefaultAfterDefault[] = "non-default parameter after default: %s";
inline constexpr char kNoDefault[] = "%U has no parameter %s with a default";
inline constexpr char kOneKernel[] = "function %s needs exactly one kernel";
inline constexpr char kRawKernelNeeded[] = "function %s takes **kwargs: give it a raw kernel";
inline constexpr char kFunctionTypeMissing[] = "function type unavailable";
inline constexpr char kNoClassNamespace[] = "class has no namespace";
inline constexpr char kClassNamespaceLacks[] = "class namespace lacks %s";
inline constexpr char kWatchExactDict[] = "only an exact dict can be watched";
inline constexpr char kUnexpectedCppException[] = "unexpected C++ exception";
inline constexpr char kNoModuleState[] = "module state is not available";
inline constexpr char kModuleHasNoState[] = "module has no state";
inline constexpr char kMalformedHeader[] = "malformed module header line: %.*s";
inline constexpr char kMalformedAnnotations[] = "malformed annotations at %zu: %s";
inline constexpr char kNotModuleFunction[] = "%s is not a function of the module";
inline constexpr char kUniqueNotPair[] = "numpy.unique gave %zd values, expected 2";

// The date package's native core
inline constexpr char kNoNamespaceDict[] = "%R has no namespace dict";
inline constexpr char kRegisterArgs[] = "register() takes 4 arguments (%zd given)";

}  // namespace qx::messages
