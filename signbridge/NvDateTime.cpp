/*
 * Converts between SYSTEMTIME and the day-count TDateTime using integer day arithmetic, and
 * renders values with a small pattern language. A civil date becomes days since 1970 through
 * DaysFromCivil and is then shifted by kUnixDayOffset. The reverse direction splits whole days
 * from a millisecond remainder and runs CivilFromDays. FormatDateTime converts once and then walks
 * the pattern, taking separators from the user's locale, which is read once per process.
 */
#include "NvDateTime.h"

#include <cmath>
#include <cstdint>

#include "NvText.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kUnixDayOffset = 25569;  // 1970-01-01 as a day count

// Days since 1970-01-01 from a civil date and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so a leap day falls at the
  // end of the shifted year. The era division rounds toward minus infinity for negative years.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

std::string LocaleText(LCTYPE Type, const char* Fallback) {
  wchar_t Buf[16];
  int n = GetLocaleInfoW(LOCALE_USER_DEFAULT, Type, Buf, 16);
  // A result of 0 (failure, including a buffer too small) or 1 (only the terminating null) keeps
  // the fallback; n - 1 drops the null.
  if (n <= 1) return Fallback;
  return WideToUtf8(std::wstring_view(Buf, static_cast<size_t>(n - 1)));
}

const std::string& TimeSeparator() {
  static const std::string s = LocaleText(LOCALE_STIME, ":");
  return s;
}

const std::string& DateSeparator() {
  static const std::string s = LocaleText(LOCALE_SDATE, "/");
  return s;
}

std::string Num(int Value, int Digits) {
  std::string s = std::to_string(Value);
  // Pads with zeros up to Digits but never cuts: Num(7, 2) is "07" and Num(2024, 2) is "2024".
  if (static_cast<int>(s.size()) < Digits) s.insert(0, static_cast<size_t>(Digits) - s.size(), '0');
  return s;
}

}  // namespace

TDateTime SystemTimeToDateTime(const SYSTEMTIME& T) {
  // Example: 1970-01-01 12:00:00.000 gives Days 0 + 25569 and Ms 43200000, so the result is
  // 25569.5.
  int64_t Days = DaysFromCivil(T.wYear, T.wMonth, T.wDay) + kUnixDayOffset;
  int64_t Ms = ((T.wHour * 60 + T.wMinute) * 60 + T.wSecond) * 1000 + T.wMilliseconds;
  return static_cast<double>(Days) + static_cast<double>(Ms) / kMsPerDay;
}

SYSTEMTIME DateTimeToSystemTime(TDateTime Value) {
  // The date part is the whole days; the time of day is the fraction's size
  // (also for dates before 1899-12-30).
  double Whole = std::trunc(Value);
  int64_t Days = static_cast<int64_t>(Whole);
  int64_t Ms = std::llround(std::fabs(Value - Whole) * kMsPerDay);
  // Rounding can reach a full day: a fraction of 0.9999999999 rounds to 86400000 ms. That moves
  // the date one day away from zero and sets the time to 00:00:00.000.
  if (Ms >= kMsPerDay) {
    Ms -= kMsPerDay;
    Days += Value < 0 ? -1 : 1;
  }
  int y, m, d;
  CivilFromDays(Days - kUnixDayOffset, y, m, d);
  SYSTEMTIME T{};
  T.wYear = static_cast<WORD>(y);
  T.wMonth = static_cast<WORD>(m);
  T.wDay = static_cast<WORD>(d);
  T.wHour = static_cast<WORD>(Ms / 3600000);
  T.wMinute = static_cast<WORD>(Ms / 60000 % 60);
  T.wSecond = static_cast<WORD>(Ms / 1000 % 60);
  T.wMilliseconds = static_cast<WORD>(Ms % 1000);
  return T;
}

TDateTime Now() {
  SYSTEMTIME T;
  GetLocalTime(&T);
  return SystemTimeToDateTime(T);
}

TDateTime Today() { return std::trunc(Now()); }

int DateOf(TDateTime Value) { return static_cast<int>(std::trunc(Value)); }

std::string FormatDateTime(std::string_view Format, TDateTime Value) {
  const SYSTEMTIME T = DateTimeToSystemTime(Value);
  std::string r;
  bool AfterHour = false;  // "m" right after an hour means minutes
  size_t i = 0;
  while (i < Format.size()) {
    const char c = Format[i];
    // Only ASCII letters are lowered. The run check ORs with 0x20, so a run can mix cases: "Hh" is
    // one two-digit hour.
    const char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (c == '"' || c == '\'') {
      // An unclosed quote copies the rest of the pattern and ends the loop, because i becomes one
      // past the end.
      size_t e = Format.find(c, i + 1);
      if (e == std::string_view::npos) e = Format.size();
      r.append(Format.substr(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    size_t n = 1;
    if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 'n' || lc == 's' || lc == 'z') {
      while (i + n < Format.size() && (Format[i + n] | 0x20) == lc) ++n;
    }
    switch (lc) {
      case 'y':
        // One or two letters give the year modulo 100 (2024 as "24"); three or more give four
        // digits.
        r += n <= 2 ? Num(T.wYear % 100, 2) : Num(T.wYear, 4);
        break;
      case 'm':
        // AfterHour is set only by an hour and cleared by m, d, n, s and z. So "hh:mm" prints
        // minutes, while "hh:dd:mm" prints the month.
        if (AfterHour)
          r += Num(T.wMinute, n >= 2 ? 2 : 1);
        else
          r += Num(T.wMonth, n >= 2 ? 2 : 1);
        AfterHour = false;
        break;
      case 'd':
        r += Num(T.wDay, n >= 2 ? 2 : 1);
        AfterHour = false;
        break;
      case 'h':
        r += Num(T.wHour, n >= 2 ? 2 : 1);
        AfterHour = true;
        break;
      case 'n':
        r += Num(T.wMinute, n >= 2 ? 2 : 1);
        AfterHour = false;
        break;
      case 's':
        r += Num(T.wSecond, n >= 2 ? 2 : 1);
        AfterHour = false;
        break;
      case 'z':
        // Two z letters still give the unpadded count; only three or more pad to three digits.
        r += Num(T.wMilliseconds, n >= 3 ? 3 : 1);
        AfterHour = false;
        break;
      case ':':
        r += TimeSeparator();
        break;
      case '/':
        r += DateSeparator();
        break;
      default:
        r += c;
        break;
    }
    i += n;
  }
  return r;
}
