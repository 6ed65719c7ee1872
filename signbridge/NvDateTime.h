// Date and time as a day count (days since 1899-12-30, the fraction is the
// time of day) and FormatDateTime with the pattern letters the bridge uses.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

using TDateTime = double;

TDateTime Now();    // local time, with milliseconds
TDateTime Today();  // local date, time of day 0
TDateTime SystemTimeToDateTime(const SYSTEMTIME& Time);
SYSTEMTIME DateTimeToSystemTime(TDateTime Value);
// Whole days of a value (the date part).
int DateOf(TDateTime Value);

// Pattern letters (either letter case): y/yy two-digit year, yyy+ four-digit
// year; m/mm month, or minute right after an hour; d/dd day; h/hh hour (24 h);
// n/nn minute; s/ss second; z one to three digits, zzz three-digit
// milliseconds; ":" the user's time separator, "/" the user's date separator;
// text between single or double quotes is copied; every other character too.
std::string FormatDateTime(std::string_view Format, TDateTime Value);
