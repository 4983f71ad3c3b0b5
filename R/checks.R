# Argument checks shared by the exported functions. Every check runs before
# anything is drawn or computed and raises an error of class
# "kesol_error_argument" that names the argument and says what was expected.

abort_argument <- function(arg, must, x, call, note = NULL) {
  msg <- sprintf("`%s` must be %s, not %s.", arg, must, describe_value(x))
  if (!is.null(note)) msg <- paste0(msg, "\n", note)
  abort_arg(arg, msg, call)
}

# An error about argument `arg` with a message of its own.
abort_arg <- function(arg, message, call) {
  abort_kesol(message, class = "kesol_error_argument", call = call, arg = arg)
}

abort_kesol <- function(message, class = NULL, call = NULL, ...) {
  cond <- structure(
    class = c(class, "kesol_error", "error", "condition"),
    list(message = message, call = call, ...)
  )
  stop(cond)
}

# The call of the exported function that called the check helper.
caller_call <- function(n = 1) sys.call(-n - 1)

# Stands in for an argument the caller left out.
missing_arg <- function() structure(list(), class = "kesol_missing")

# What a value is, in words: "a factor with 3 levels", "the number 2",
# "a numeric vector of length 4", "a date (2024-01-01)". One describer for
# every message that says what was given.
describe_value <- function(x) {
  if (inherits(x, "kesol_missing")) {
    return("missing")
  }
  if (is.null(x)) {
    return("NULL")
  }
  if (is.function(x)) {
    return("a function")
  }
  if (is.data.frame(x)) {
    return(sprintf("a data frame with %d column%s", ncol(x), plural(ncol(x))))
  }
  special <- describe_classed(x)
  if (!is.null(special)) {
    return(special)
  }
  if (is.matrix(x)) {
    return(sprintf("a %d x %d %s matrix", nrow(x), ncol(x), type_name(x)))
  }
  if (is.list(x)) {
    return(sprintf("a list of length %d", length(x)))
  }
  if (is.atomic(x) && length(x) == 1) {
    if (is.na(x)) {
      return(if (is.logical(x)) "NA" else sprintf("`NA` (%s)", type_name(x)))
    }
    if (is.character(x)) {
      return(sprintf("the string \"%s\"", x))
    }
    if (is.logical(x)) {
      return(as.character(x))
    }
    if (is.numeric(x)) {
      return(sprintf("the number %s", format(x, digits = 6)))
    }
  }
  if (is.atomic(x) && length(x) == 0) {
    return(sprintf("an empty %s vector", type_name(x)))
  }
  if (is.atomic(x) && anyNA(x)) {
    return(sprintf("%s %s vector with missing values", article(type_name(x)), type_name(x)))
  }
  if (is.atomic(x)) {
    return(sprintf("%s %s vector of length %d", article(type_name(x)), type_name(x), length(x)))
  }
  sprintf("an object of class <%s>", class(x)[1])
}

# Factors, dates, date-times and time differences, which are numbers
# underneath but not to the user; NULL for other values.
describe_classed <- function(x) {
  n <- length(x)
  if (is.factor(x)) {
    if (n == 1 && !is.na(x)) {
      return(sprintf("a factor (level \"%s\")", as.character(x)))
    }
    return(sprintf("a factor of length %d with %d level%s", n, nlevels(x), plural(nlevels(x))))
  }
  kind <- if (inherits(x, "Date")) {
    c("date", "dates")
  } else if (inherits(x, "POSIXt")) {
    c("date-time", "date-times")
  } else if (inherits(x, "difftime")) {
    c("time difference", "time differences")
  }
  if (is.null(kind)) {
    return(NULL)
  }
  if (n == 1) {
    return(sprintf("%s %s (%s)", article(kind[1]), kind[1], format(x)))
  }
  sprintf("a vector of %d %s", n, kind[2])
}

article <- function(word) if (grepl("^[aeiou]", word)) "an" else "a"

type_name <- function(x) {
  switch(typeof(x),
    double = "numeric",
    integer = "integer",
    logical = "logical",
    character = "character",
    complex = "complex",
    typeof(x)
  )
}

plural <- function(n) if (n == 1) "" else "s"

is_number <- function(x) {
  is.numeric(x) && length(x) == 1 && !is.na(x) && is.null(dim(x))
}

is_whole <- function(x) is.finite(x) & abs(x - round(x)) < 1e-8

check_flag <- function(x, arg, call) {
  if (!(is.logical(x) && length(x) == 1 && !is.na(x))) {
    abort_argument(arg, "`TRUE` or `FALSE`", x, call)
  }
  x
}

# A single number within [min, max] (or (min, max] with `min_open`); `whole`
# asks for a whole number, returned as an integer.
check_number <- function(x, arg, call, min = -Inf, max = Inf, min_open = FALSE,
                         whole = FALSE, what = NULL) {
  # a description that leaves out a finite upper bound states both bounds
  if (is.null(what) || (is.finite(max) && grepl(plain_bound, what))) {
    what <- describe_range(min, max, min_open, whole)
  }
  ok <- is_number(x) && is.finite(x) &&
    (if (min_open) x > min else x >= min) && x <= max &&
    (!whole || is_whole(x))
  if (!ok) {
    abort_argument(arg, what, x, call)
  }
  if (whole) as.integer(round(x)) else as.double(x)
}

plain_bound <- "^a single (positive |non-negative )?(whole )?number( >=? [-0-9.e+]+)?$"

# "a single whole number between 2 and 100,000", "a single positive number",
# "a single number > 0 and <= 1".
describe_range <- function(min, max, min_open, whole) {
  noun <- if (whole) "whole number" else "number"
  num <- function(v) {
    round_power <- v >= 1e7 && log10(v) == round(log10(v))
    if (round_power) format(v, scientific = TRUE) else format(v, big.mark = ",", scientific = FALSE)
  }
  if (is.infinite(max)) {
    if (min == 0 && min_open) {
      return(sprintf("a single positive %s", noun))
    }
    if (min == 0 && !min_open) {
      return(sprintf("a single non-negative %s", noun))
    }
    if (is.infinite(min)) {
      return(sprintf("a single finite %s", noun))
    }
    return(sprintf("a single %s %s %s", noun, if (min_open) ">" else ">=", num(min)))
  }
  if (is.infinite(min)) {
    return(sprintf("a single %s <= %s", noun, num(max)))
  }
  if (min_open) {
    return(sprintf("a single %s > %s and <= %s", noun, num(min), num(max)))
  }
  sprintf("a single %s between %s and %s", noun, num(min), num(max))
}

# A numeric vector of finite values of length `len` (one of several lengths);
# a scalar is recycled when `recycle` is true.
check_vector <- function(x, arg, call, len, recycle = FALSE, positive = FALSE,
                         names_ok = NULL) {
  lens <- paste(unique(c(if (recycle) 1, len)), collapse = " or ")
  sign <- if (positive) "positive" else "finite"
  what <- sprintf("a numeric vector of %s %s value%s", lens, sign, plural(max(len)))
  ok <- is.numeric(x) && is.null(dim(x)) && length(x) %in% c(len, if (recycle) 1) &&
    all(is.finite(x)) && (!positive || all(x > 0))
  if (!ok) {
    abort_argument(arg, what, x, call)
  }
  x <- as.double(x)
  if (length(x) == 1 && recycle) rep(x, len[1]) else x
}

# A covariance for `d` variables: a single variance (times the unit matrix), a
# vector of `d` variances, or a symmetric positive definite d x d matrix.
check_cov <- function(x, arg, call, d) {
  what <- sprintf(
    "a positive variance, %d positive variances or a symmetric positive definite %d x %d matrix",
    d, d, d
  )
  if (is.numeric(x) && is.null(dim(x)) && length(x) %in% c(1, d) &&
    all(is.finite(x)) && all(x > 0)) {
    return(diag(rep(as.double(x), length.out = d), nrow = d))
  }
  if (!(is.numeric(x) && is.matrix(x) && nrow(x) == d && ncol(x) == d &&
    all(is.finite(x)))) {
    abort_argument(arg, what, x, call)
  }
  x <- matrix(as.double(x), d, d)
  if (!isTRUE(all.equal(x, t(x), check.attributes = FALSE)) ||
    inherits(try(chol(x), silent = TRUE), "try-error")) {
    abort_argument(arg, what, x, call,
      note = "The matrix given is not symmetric positive definite."
    )
  }
  x
}

# One of `choices`; the unchanged default vector of choices selects the first.
check_choice <- function(x, arg, call, choices, default = NULL) {
  if (!is.null(default) && identical(x, default)) {
    return(default[1])
  }
  if (!(is.character(x) && length(x) == 1 && !is.na(x) && x %in% choices)) {
    what <- sprintf("one of %s", paste0("\"", choices, "\"", collapse = ", "))
    abort_argument(arg, what, x, call)
  }
  x
}

# A list whose elements are named among `known`.
check_settings <- function(x, arg, call, known) {
  if (is.null(x)) {
    return(list())
  }
  if (!is.list(x) || is.data.frame(x)) {
    abort_argument(arg, "a named list", x, call)
  }
  if (length(x) == 0) {
    return(list())
  }
  nms <- names(x)
  if (is.null(nms) || any(!nzchar(nms)) || anyDuplicated(nms)) {
    abort_argument(arg, "a list whose elements all have distinct names", x, call)
  }
  unknown <- setdiff(nms, known)
  if (length(unknown) > 0) {
    abort_arg(arg, sprintf(
      "`%s` has unknown element%s %s; known elements are %s.",
      arg, plural(length(unknown)),
      paste0("`", unknown, "`", collapse = ", "),
      paste0("`", known, "`", collapse = ", ")
    ), call)
  }
  x
}

# A numeric vector named by parameters among `par_names`. An unnamed vector of
# full length is taken in parameter order when `full_ok`.
check_named_params <- function(x, arg, call, par_names, full_ok = FALSE) {
  what <- sprintf(
    "a numeric vector named by parameters among %s",
    paste(par_names, collapse = ", ")
  )
  if (is.null(x)) {
    return(stats::setNames(numeric(0), character(0)))
  }
  if (is.list(x) && !is.data.frame(x) && all(lengths(x) == 1) &&
    all(vapply(x, is.numeric, logical(1)))) {
    x <- unlist(x)
  }
  if (!is.numeric(x) || !is.null(dim(x))) {
    abort_argument(arg, what, x, call)
  }
  if (is.null(names(x))) {
    if (full_ok && length(x) == length(par_names)) {
      names(x) <- par_names
    } else if (length(x) == 0) {
      names(x) <- character(0)
    } else {
      abort_argument(arg, what, x, call)
    }
  }
  bad <- setdiff(names(x), par_names)
  if (length(bad) > 0 || any(!nzchar(names(x)))) {
    abort_arg(arg, sprintf(
      "`%s` names %s, which %s not a parameter of this model; the parameters are %s.",
      arg, paste0("`", bad, "`", collapse = ", "),
      if (length(bad) == 1) "is" else "are",
      paste(par_names, collapse = ", ")
    ), call)
  }
  if (anyDuplicated(names(x))) {
    abort_arg(arg, sprintf("`%s` names a parameter more than once.", arg), call)
  }
  if (!all(is.finite(x))) {
    abort_argument(arg, paste(what, "with finite values"), x, call)
  }
  sig <- x[grepl("^sigma", names(x))]
  if (any(sig <= 0)) {
    abort_arg(arg, sprintf(
      "`%s` gives a diffusion coefficient that is not positive (%s).",
      arg, paste(sprintf("%s = %s", names(sig)[sig <= 0], format(sig[sig <= 0])),
        collapse = ", "
      )
    ), call)
  }
  x[] <- as.double(x)
  x
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# A warning of class "kesol_warning" (and the subclass `class`, e.g.
# "kesol_warning_nonfinite") with its message and call; `...` adds elements.
warning_kesol <- function(message, call = NULL, class = NULL, ...) {
  cond <- structure(
    class = c(class, "kesol_warning", "warning", "condition"),
    list(message = message, call = call, ...)
  )
  warning(cond)
}

# The warning for an argument renamed in this release: the old name still
# works and says what to use instead.
warn_deprecated <- function(old, new, call, fun) {
  warning_kesol(sprintf(
    "`%s(%s =)` is deprecated; use `%s =` instead (same meaning; the old name will be removed in a later release).",
    fun, old, new
  ), call = call, class = "kesol_warning_deprecated", old = old, new = new)
}

# Noise sds named by coordinate (`noise = c(x1 = 0.05)` of simulate_diffusion()
# and estimate_diffusion()): a numeric vector of one or two finite values >= 0,
# named `x1` and/or `x2` once each; returned as a named double vector in
# coordinate order.
check_noise_sds <- function(noise, call,
                            what = "a named numeric vector of noise standard deviations, such as `c(x1 = 0.05)` or `c(x1 = 0.05, x2 = 0.1)`") {
  if (!(is.numeric(noise) && is.null(dim(noise)) && length(noise) %in% 1:2)) {
    abort_argument("noise", what, noise, call)
  }
  nm <- names(noise)
  if (is.null(nm) || anyNA(nm) || any(!nzchar(nm))) {
    abort_argument("noise", what, noise, call,
      note = "Name the coordinates the noise is added to (`x1`, `x2`)."
    )
  }
  unknown <- setdiff(nm, c("x1", "x2"))
  if (length(unknown) > 0) {
    abort_arg("noise", sprintf(
      "`noise` names the coordinates `x1` and `x2` only, not %s.",
      paste0("`", unknown, "`", collapse = ", ")
    ), call)
  }
  if (anyDuplicated(nm)) {
    abort_arg("noise", sprintf("`noise` names `%s` twice.", nm[anyDuplicated(nm)]), call)
  }
  bad <- !is.finite(noise) | noise < 0
  if (any(bad)) {
    abort_arg("noise", sprintf(
      "`noise` must hold finite standard deviations >= 0, not %s = %s.",
      nm[bad][1], format(noise[bad][1])
    ), call)
  }
  noise <- stats::setNames(as.double(noise), nm)
  noise[intersect(c("x1", "x2"), nm)]
}
