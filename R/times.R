# Times as the R functions take them: plain numbers, or dates (`Date`) and
# date-times (`POSIXct`) turned into numbers of `time_unit`s. Every function
# that takes times goes through as_time_numbers(), and restore_time() turns
# the numbers back into the class the times had.

# Seconds in one unit of time; a year is 365.25 days.
time_unit_seconds <- c(
  seconds = 1, minutes = 60, hours = 3600, days = 86400, weeks = 7 * 86400,
  years = 365.25 * 86400
)

# A unit name (singular or plural, "secs"/"mins" as difftime writes them), or
# NULL for the default of the times' class.
check_time_unit <- function(x, arg, call) {
  if (is.null(x)) {
    return(NULL)
  }
  aliases <- c(
    second = "seconds", secs = "seconds", sec = "seconds", minute = "minutes",
    mins = "minutes", min = "minutes", hour = "hours", day = "days", week = "weeks",
    year = "years"
  )
  if (is.character(x) && length(x) == 1 && !is.na(x) && x %in% names(aliases)) x <- aliases[[x]]
  check_choice(x, arg, call, names(time_unit_seconds))
}

is_clock_time <- function(t) inherits(t, "Date") || inherits(t, "POSIXt")

# Times `t` as numbers: a date or date-time in `unit`s (by default days for
# `Date`, seconds for `POSIXct`), a number as it is. Returns the numbers and
# what restore_time() needs (NULL for numbers). A unit given with numbers is
# refused: their unit is the user's own.
as_time_numbers <- function(t, unit, arg, call) {
  if (inherits(t, "Date")) {
    unit <- unit %||% "days"
    scale <- 86400 / time_unit_seconds[[unit]]
    return(list(time = as.double(unclass(t)) * scale, unit = unit,
      time_class = list(class = "Date", unit = unit)))
  }
  if (inherits(t, "POSIXt")) {
    t <- as.POSIXct(t)
    unit <- unit %||% "seconds"
    return(list(time = as.double(unclass(t)) / time_unit_seconds[[unit]], unit = unit,
      time_class = list(class = "POSIXct", tz = attr(t, "tzone") %||% "", unit = unit)))
  }
  if (!is.null(unit) && is.numeric(t)) {
    abort_arg("time_unit", sprintf(
      "`time_unit` sets the unit of dates and date-times; `%s` holds plain numbers, which are in a unit of your own.",
      arg
    ), call)
  }
  list(time = t, unit = NULL, time_class = NULL)
}

# Numbers back into the class the times had.
restore_time <- function(t, time_class) {
  if (is.null(time_class)) {
    return(t)
  }
  unit_seconds <- time_unit_seconds[[time_class$unit %||% switch(time_class$class,
    Date = "days", POSIXct = "seconds", "seconds"
  )]]
  switch(time_class$class,
    Date = structure(snap(t * unit_seconds / 86400), class = "Date"),
    POSIXct = structure(snap(t * unit_seconds), class = c("POSIXct", "POSIXt"), tzone = time_class$tz),
    difftime = structure(t, class = "difftime", units = time_class$units),
    t
  )
}

# Values within a millionth of a whole number are that number: days and
# seconds that went through another unit come back as they were.
snap <- function(x) {
  r <- round(x)
  close <- !is.na(x) & abs(x - r) < 1e-6
  x[close] <- r[close]
  x
}

# Strictly increasing finite times (numbers, dates or date-times); the first
# offending element is named. Returns the numbers, with the class to restore
# as attribute "time_class".
check_times <- function(times, arg, call, unit = NULL) {
  if (!((is.numeric(times) || is_clock_time(times)) && is.null(dim(times)) && length(times) >= 1)) {
    abort_argument(arg, "a vector of increasing times (numbers, dates or date-times)", times, call)
  }
  tn <- as_time_numbers(times, unit, arg, call)
  x <- tn$time
  bad <- which(!is.finite(x))
  if (length(bad) > 0) {
    abort_arg(arg, sprintf("`%s` must hold finite times; `%s[%d]` is %s.", arg, arg, bad[1], format(times[bad[1]])), call)
  }
  back <- which(diff(x) <= 0)
  if (length(back) > 0) {
    i <- back[1] + 1
    msg <- sprintf(
      "`%s` must be strictly increasing; `%s[%d]` (%s) is not after `%s[%d]` (%s).",
      arg, arg, i, format(times[i]), arg, i - 1, format(times[i - 1])
    )
    abort_arg(arg, msg, call)
  }
  structure(as.double(x), time_class = tn$time_class)
}

# A single time (a number, a date or a date-time) as a number of `unit`s.
check_time_point <- function(x, arg, call, unit = NULL, min = -Inf, what = NULL) {
  if (is_clock_time(x) && length(x) == 1 && !is.na(x)) {
    tn <- as_time_numbers(x, unit, arg, call)
    if (!(tn$time > min)) {
      abort_argument(arg, what %||% "a later time", x, call)
    }
    return(structure(tn$time, time_class = tn$time_class))
  }
  if (!is.null(unit)) as_time_numbers(x, unit, arg, call)
  if (is.infinite(min)) check_number(x, arg, call, what = what) else
    check_number(x, arg, call, min = min, min_open = TRUE, what = what)
}
