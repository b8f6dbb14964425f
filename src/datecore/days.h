// Day numbers of the proleptic Gregorian calendar (day 1 is 0001-01-01, a Monday; the last is
// 9999-12-31), the kit's date texts read into them, and the Brazilian national holidays with the
// business-day arithmetic over them, as the kit's date package defines each: the same Easter
// rule, the same count of weekdays, the same stretch-by-stretch shift. Plain C++: the kit's
// native core and the engine's whole-array date paths both build on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qx::days {

inline constexpr std::int32_t kLastDay = 3652059;  // 9999-12-31
inline constexpr int kMaxYear = 9999;

constexpr bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int days_in_month(int y, int m) {
  constexpr int kDays[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m];
}

constexpr int days_before_month(int y, int m) {
  constexpr int kBefore[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kBefore[m] + (m > 2 && is_leap(y));
}

// The day number of a valid year (1 to 9999), month and day.
constexpr std::int32_t ordinal(int y, int m, int d) {
  const int y1 = y - 1;
  return y1 * 365 + y1 / 4 - y1 / 100 + y1 / 400 + days_before_month(y, m) + d;
}

struct Civil {
  int year, month, day;
};

// The year, month and day of day number n (1 to kLastDay).
constexpr Civil civil(std::int32_t n) {
  int r = n - 1;
  const int n400 = r / 146097;
  r %= 146097;
  const int n100 = r / 36524;
  r %= 36524;
  const int n4 = r / 1461;
  r %= 1461;
  const int n1 = r / 365;
  r %= 365;
  const int year = n400 * 400 + 1 + n100 * 100 + n4 * 4 + n1;
  if (n1 == 4 || n100 == 4) return {year - 1, 12, 31};
  int month = (r + 50) >> 5;
  int preceding = days_before_month(year, month);
  if (preceding > r) {
    --month;
    preceding = days_before_month(year, month);
  }
  return {year, month, r - preceding + 1};
}

constexpr int weekday(std::int32_t n) { return (n + 6) % 7; }  // Monday 0 ... Sunday 6

constexpr bool valid_date(int y, int m, int d) {
  return y >= 1 && y <= kMaxYear && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

// ---------------------------------------------------------------------------------------------
// Texts

// What a text in one of the kit's formats holds: 'YYYYMMDD' (a day) or 'YYYYMMDD HH:MM:SS' (a
// moment), ASCII digits only, naming a real day and time; anything else reads as kNone.
struct Reading {
  enum Kind { kNone, kDay, kMoment } kind = kNone;
  std::int32_t day = 0;
  int hour = 0, minute = 0, second = 0;
};

template <class Char>
constexpr int digits(const Char* p, int count) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    const auto c = static_cast<std::uint32_t>(p[i]);
    if (c < '0' || c > '9') return -1;
    v = v * 10 + static_cast<int>(c - '0');
  }
  return v;
}

template <class Char>
constexpr Reading read_text(const Char* p, std::size_t length) {
  Reading r;
  if (length != 8 && length != 17) return r;
  const int y = digits(p, 4), m = digits(p + 4, 2), d = digits(p + 6, 2);
  if (y < 0 || m < 0 || d < 0 || !valid_date(y, m, d)) return r;
  if (length == 17) {
    if (p[8] != ' ' || p[11] != ':' || p[14] != ':') return r;
    r.hour = digits(p + 9, 2), r.minute = digits(p + 12, 2), r.second = digits(p + 15, 2);
    if (r.hour < 0 || r.hour > 23 || r.minute < 0 || r.minute > 59 || r.second < 0 ||
        r.second > 59) {
      return Reading();
    }
  }
  r.kind = length == 8 ? Reading::kDay : Reading::kMoment;
  r.day = ordinal(y, m, d);
  return r;
}

// ---------------------------------------------------------------------------------------------
// The national holidays: the fixed-date ones, 20 November from 2024, and Carnival Monday and
// Tuesday, Good Friday and Corpus Christi from Easter Sunday.

// Easter Sunday of `year` (the Meeus/Jones/Butcher algorithm), as a day number.
constexpr std::int32_t easter(int year) {
  const int a = year % 19, b = year / 100, c = year % 100, d = b / 4, e = b % 4;
  const int f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30;
  const int i = c / 4, k = c % 4;
  const int l = (32 + 2 * e + 2 * i - h - k) % 7;
  const int m = (a + 11 * h + 22 * l) / 451;
  const int month = (h + l - 7 * m + 114) / 31, day = (h + l - 7 * m + 114) % 31;
  return ordinal(year, month, day + 1);
}

// The national holidays of every year, sorted, each once; and those of them that fall on a
// weekday. Built on first use.
struct National {
  std::vector<std::int32_t> all, weekdays;

  static const National& get() {
    static const National table = [] {
      National t;
      t.all.reserve(14 * kMaxYear);
      for (int year = 1; year <= kMaxYear; ++year) {
        constexpr int kFixed[][2] = {{1, 1},   {4, 21}, {5, 1},   {9, 7},
                                     {10, 12}, {11, 2}, {11, 15}, {12, 25}};
        const std::size_t start = t.all.size();
        for (const auto& md : kFixed) t.all.push_back(ordinal(year, md[0], md[1]));
        if (year >= 2024) t.all.push_back(ordinal(year, 11, 20));
        const std::int32_t sunday = easter(year);
        for (int offset : {-48, -47, -2, 60}) t.all.push_back(sunday + offset);
        const auto first = t.all.begin() + static_cast<std::ptrdiff_t>(start);
        std::sort(first, t.all.end());
        t.all.erase(std::unique(first, t.all.end()), t.all.end());
      }
      for (std::int32_t d : t.all) {
        if (weekday(d) < 5) t.weekdays.push_back(d);
      }
      return t;
    }();
    return table;
  }
};

// How many of the sorted `days` lie from `first` to `last`, both included.
inline std::int64_t count_between(std::span<const std::int32_t> days, std::int64_t first,
                                  std::int64_t last) {
  if (last < first) return 0;
  auto lo = std::lower_bound(days.begin(), days.end(), first);
  auto hi = std::upper_bound(lo, days.end(), last);
  return hi - lo;
}

inline bool holds(std::span<const std::int32_t> sorted, std::int32_t day) {
  return std::binary_search(sorted.begin(), sorted.end(), day);
}

// The holidays that a business-day question reads: none, or a calendar's, which are the rule's
// days less the removed ones plus the added ones. Days added that the rule already has count
// twice in a count of holidays, as the package counts its list of them.
class Holidays {
 public:
  Holidays() = default;  // no holidays
  // `added` and `removed` are the calendar's sets of extra and struck days, in any order.
  Holidays(std::vector<std::int32_t> added, std::vector<std::int32_t> removed)
      : active_(true), added_(std::move(added)), removed_(std::move(removed)) {
    std::sort(added_.begin(), added_.end());
    std::sort(removed_.begin(), removed_.end());
    const National& national = National::get();
    for (std::int32_t d : added_) {
      if (weekday(d) < 5) added_weekdays_.push_back(d);
    }
    for (std::int32_t d : removed_) {
      if (weekday(d) < 5 && holds(national.weekdays, d)) struck_weekdays_.push_back(d);
    }
  }

  bool active() const { return active_; }

  bool contains(std::int32_t day) const {
    if (!active_) return false;
    if (holds(added_, day)) return true;
    return !holds(removed_, day) && holds(National::get().all, day);
  }

  // How many holidays on weekdays lie from `first` to `last` (day numbers, both included).
  std::int64_t weekdays_between(std::int64_t first, std::int64_t last) const {
    if (!active_ || last < first) return 0;
    return count_between(National::get().weekdays, first, last) -
           count_between(struck_weekdays_, first, last) +
           count_between(added_weekdays_, first, last);
  }

 private:
  bool active_ = false;
  std::vector<std::int32_t> added_, removed_, added_weekdays_, struck_weekdays_;
};

// ---------------------------------------------------------------------------------------------
// Business days

// Mondays to Fridays among day numbers 1 to n (n >= 0; day 1 is a Monday).
constexpr std::int64_t weekdays_through(std::int64_t n) {
  return n / 7 * 5 + std::min<std::int64_t>(n % 7, 5);
}

// The day number of the count-th Monday to Friday from day 1 on (count >= 1).
constexpr std::int64_t weekday_number(std::int64_t count) {
  return (count - 1) / 5 * 7 + (count - 1) % 5 + 1;
}

inline bool is_business_day(std::int32_t day, const Holidays& h) {
  return weekday(day) < 5 && !h.contains(day);
}

// Business days from `first` to `last`, both included.
inline std::int64_t count_business_days(std::int64_t first, std::int64_t last, const Holidays& h) {
  if (last < first) return 0;
  return weekdays_through(last) - weekdays_through(first - 1) - h.weekdays_between(first, last);
}

// The count-th business day after `day` (before it for a negative count), `day` for 0; none
// when it lies outside the dates. Moves over as many weekdays as business days are still wanted,
// then on by as many as the holidays it passed.
inline std::optional<std::int32_t> shift_business_days(std::int32_t day, std::int64_t count,
                                                       const Holidays& h) {
  if (count > kLastDay || count < -kLastDay) return std::nullopt;
  std::int64_t at = day;
  std::int64_t wanted = count < 0 ? -count : count;
  const bool forward = count > 0;
  while (wanted != 0) {
    std::int64_t target;
    if (forward) {
      target = weekday_number(weekdays_through(at) + wanted);
      if (target > kLastDay) return std::nullopt;
      wanted = h.weekdays_between(at + 1, target);
    } else {
      const std::int64_t number = weekdays_through(at - 1) - wanted + 1;
      if (number < 1) return std::nullopt;
      target = weekday_number(number);
      wanted = h.weekdays_between(target, at - 1);
    }
    at = target;
  }
  return static_cast<std::int32_t>(at);
}

// ---------------------------------------------------------------------------------------------
// Months and periods

// `day` moved by `months` months, keeping its day of the month or taking the month's last day;
// none past the range of years.
inline std::optional<std::int32_t> add_months(std::int32_t day, std::int64_t months) {
  if (months > 12 * kMaxYear || months < -12 * kMaxYear) return std::nullopt;
  const Civil c = civil(day);
  const std::int64_t total = std::int64_t{c.year} * 12 + c.month - 1 + months;
  const std::int64_t year = total / 12;  // total >= 0 whenever year is in range
  if (total < 12 || year > kMaxYear) return std::nullopt;
  const int month = static_cast<int>(total % 12) + 1;
  const int y = static_cast<int>(year);
  return ordinal(y, month, std::min(c.day, days_in_month(y, month)));
}

// Whole months from `start` forward to the later or equal `end`, a part month dropped.
inline std::int64_t whole_months(std::int32_t start, std::int32_t end) {
  const Civil s = civil(start), e = civil(end);
  std::int64_t months = std::int64_t{e.year - s.year} * 12 + e.month - s.month;
  const auto moved = add_months(start, months);
  if (moved && *moved > end) --months;
  return months;
}

enum class Period { kWeek, kMonth, kQuarter, kYear };

// The first and last day of the period in which `day` lies; weeks run from Sunday to Saturday,
// clipped to the range of dates.
inline std::pair<std::int32_t, std::int32_t> period_bounds(std::int32_t day, Period p) {
  const Civil c = civil(day);
  switch (p) {
    case Period::kWeek: {
      const std::int32_t sunday = day - (weekday(day) + 1) % 7;
      return {std::max(sunday, 1), std::min(sunday + 6, kLastDay)};
    }
    case Period::kMonth:
      return {ordinal(c.year, c.month, 1),
              ordinal(c.year, c.month, days_in_month(c.year, c.month))};
    case Period::kQuarter: {
      const int first = (c.month - 1) / 3 * 3 + 1;
      return {ordinal(c.year, first, 1),
              ordinal(c.year, first + 2, days_in_month(c.year, first + 2))};
    }
    case Period::kYear: return {ordinal(c.year, 1, 1), ordinal(c.year, 12, 31)};
  }
  return {day, day};
}

// The earliest (or, with `latest`, the last) day from `first` to `last` that counts: with
// `weekdays_only` Monday to Friday only, and never a holiday; none when no day counts.
inline std::optional<std::int32_t> counted_day(std::int32_t first, std::int32_t last, bool latest,
                                               bool weekdays_only, const Holidays& h) {
  auto counts = [&](std::int32_t d) {
    return !(weekdays_only && weekday(d) >= 5) && !h.contains(d);
  };
  if (latest) {
    for (std::int32_t d = last; d >= first; --d) {
      if (counts(d)) return d;
    }
  } else {
    for (std::int32_t d = first; d <= last; ++d) {
      if (counts(d)) return d;
    }
  }
  return std::nullopt;
}

}  // namespace qx::days
