# The expansion of a drift formula into terms linear in the parameters. Sums
# are taken apart by a loop, not by recursion, so that a drift of thousands
# of terms does not exhaust the stack; the other calls nest only as deep as
# the formula's factors do.

# A term: coef * param * x1^pow[1] * x2^pow[2] * (product of `fac`), param ""
# for none, `fac` param-free calls of the coordinates.
drift_term <- function(coef = 1, param = "", pow = c(0L, 0L), fac = list()) {
  list(coef = coef, param = param, pow = pow, fac = fac)
}

# Drifts with more symbols than this are refused before they are expanded.
drift_max_symbols <- 1e5

# Expands `e` into a list of terms; `found` collects the parameters in order
# of first appearance (starting from `ctx$found`).
expand_drift <- function(e, ctx) {
  size <- length(all.names(e))
  if (size > drift_max_symbols) {
    abort_kesol(sprintf(
      "The drift of `%s` has %s symbols; at most %s are compiled. Write repeated terms as one term (for example with a constant).",
      ctx$eq, format_count(size), format_count(drift_max_symbols)
    ), class = "kesol_error_drift", call = ctx$call)
  }
  depth <- drift_depth(e)
  if (depth > drift_max_depth) {
    abort_kesol(sprintf(
      "The drift of `%s` nests its calls %d deep; at most %d levels (chains of + - * aside) are compiled. Write it with fewer nested parentheses or calls.",
      ctx$eq, depth, drift_max_depth
    ), class = "kesol_error_drift", call = ctx$call)
  }
  st <- list2env(ctx)
  st$found <- ctx$found
  terms <- drift_walk(e, st)
  bad <- which(!vapply(terms, function(t) is.finite(t$coef), logical(1)))
  if (length(bad) > 0) {
    abort_kesol(sprintf(
      "The drift of `%s` has a term whose coefficient is not a finite number (%s): a division by 0 or an overflow in its constants.",
      ctx$eq, format(terms[[bad[1]]]$coef)
    ), class = "kesol_error_drift", call = ctx$call)
  }
  list(terms = terms, found = st$found)
}

# The addends of a sum or difference with their signs, left to right.
sum_addends <- function(e) {
  parts <- list()
  signs <- numeric()
  repeat {
    if (is.call(e) && length(e) == 3 && identical(e[[1]], as.name("+"))) {
      parts <- c(list(e[[3]]), parts)
      signs <- c(1, signs)
    } else if (is.call(e) && length(e) == 3 && identical(e[[1]], as.name("-"))) {
      parts <- c(list(e[[3]]), parts)
      signs <- c(-1, signs)
    } else {
      break
    }
    e <- e[[2]]
  }
  list(parts = c(list(e), parts), signs = c(1, signs))
}

drift_walk <- function(e, st) {
  if (is.numeric(e) && length(e) == 1 && is.finite(e)) {
    return(list(drift_term(as.double(e))))
  }
  if (is.name(e)) {
    return(walk_symbol(as.character(e), st))
  }
  if (!is.call(e) || !is.name(e[[1]])) {
    abort_kesol(
      sprintf("The drift of `%s` contains `%s`, which is not a number, a symbol or a call.",
              st$eq, deparse_one(e)),
      class = "kesol_error_drift", call = st$call
    )
  }
  f <- as.character(e[[1]])
  n_args <- length(e) - 1
  if (f %in% c("+", "-") && n_args == 2) {
    sum <- sum_addends(e)
    out <- list()
    for (i in seq_along(sum$parts)) {
      out <- c(out, terms_scale(drift_walk(sum$parts[[i]], st), sum$signs[i]))
    }
    return(out)
  }
  if (f == "(" && n_args == 1) return(drift_walk(e[[2]], st))
  if (f == "+" && n_args == 1) return(drift_walk(e[[2]], st))
  if (f == "-" && n_args == 1) return(terms_scale(drift_walk(e[[2]], st), -1))
  if (f == "*" && n_args == 2) return(walk_product(e, st))
  if (f == "/" && n_args == 2) return(walk_divide(e, st))
  if (f == "^" && n_args == 2) return(walk_power(e, st))
  if (f %in% drift_functions && n_args == 1) {
    inner <- drift_walk(e[[2]], st)
    if (terms_have_param(inner)) {
      not_linear(e, sprintf("has parameter `%s` inside %s()", terms_first_param(inner), f), st)
    }
    return(as_factor(e, st))
  }
  abort_kesol(
    sprintf(
      "The drift of `%s` uses `%s`, which is not supported: use numbers, the coordinates, parameters, + - * / ^ and %s.",
      st$eq, deparse_one(e), paste0(drift_functions, "()", collapse = ", ")
    ),
    class = "kesol_error_drift", call = st$call
  )
}

# A chain of products, taken apart by a loop and multiplied out from the
# left, as R groups it.
walk_product <- function(e, st) {
  parts <- list()
  while (is.call(e) && length(e) == 3 && identical(e[[1]], as.name("*"))) {
    parts <- c(list(e[[3]]), parts)
    e <- e[[2]]
  }
  sub <- e
  out <- drift_walk(e, st)
  for (part in parts) {
    sub <- call("*", sub, part)
    out <- terms_times(out, drift_walk(part, st), sub, st)
  }
  out
}

# How deep the calls of `e` nest, not counting chains of sums and products
# (which are walked by loops); computed with a stack of its own.
drift_depth <- function(e) {
  chain <- c("+", "-", "*")
  stack <- list(list(e, 0L))
  deepest <- 0L
  while (length(stack) > 0) {
    top <- stack[[length(stack)]]
    stack[[length(stack)]] <- NULL
    x <- top[[1]]
    d <- top[[2]]
    deepest <- max(deepest, d)
    if (!is.call(x)) next
    f <- if (is.name(x[[1]])) as.character(x[[1]]) else ""
    args <- as.list(x)[-1]
    for (i in seq_along(args)) {
      same_chain <- f %in% chain && length(args) == 2 && i == 1
      stack[[length(stack) + 1]] <- list(args[[i]], d + if (same_chain) 0L else 1L)
    }
  }
  deepest
}

# Calls nested deeper than this (chains of sums and products aside) are
# refused: the expansion recurses through them.
drift_max_depth <- 200L

walk_symbol <- function(s, st) {
  if (s %in% st$coords) {
    return(list(drift_term(pow = as.integer(st$coords == s))))
  }
  if (s %in% names(st$constants)) {
    return(list(drift_term(as.double(st$constants[[s]]))))
  }
  if (!is.null(st$params)) {
    if (s %in% st$params) {
      if (!(s %in% st$found)) st$found <- c(st$found, s)
      return(list(drift_term(param = s)))
    }
    if (s == "pi") return(list(drift_term(pi)))
    unknown_symbol(s, st)
  }
  if (s == "pi") return(list(drift_term(pi)))
  if (grepl("^x[0-9]+$", s) || s %in% c(drift_functions, "sigma1", "sigma2", "time")) {
    unknown_symbol(s, st)
  }
  if (!(s %in% st$found)) st$found <- c(st$found, s)
  list(drift_term(param = s))
}

walk_divide <- function(e, st) {
  num <- drift_walk(e[[2]], st)
  den <- drift_walk(e[[3]], st)
  if (terms_have_param(den)) {
    not_linear(e, sprintf("divides by parameter `%s`", terms_first_param(den)), st)
  }
  if (terms_constant(den)) {
    value <- terms_value(den)
    if (value == 0) {
      abort_kesol(sprintf(
        "The drift of `%s` divides by 0 in the term `%s`.", st$eq, deparse_one(e)
      ), class = "kesol_error_drift", call = st$call)
    }
    return(terms_scale(num, 1 / value))
  }
  terms_times(num, list(drift_term(fac = list(call("/", 1, e[[3]])))), e, st)
}

walk_power <- function(e, st) {
  ex <- drift_walk(e[[3]], st)
  if (terms_have_param(ex)) {
    not_linear(e, sprintf("has parameter `%s` in an exponent", terms_first_param(ex)), st)
  }
  base <- drift_walk(e[[2]], st)
  if (!terms_constant(ex)) {
    if (terms_have_param(base)) {
      not_linear(e, sprintf("raises parameter `%s` to a power", terms_first_param(base)), st)
    }
    return(as_factor(e, st))
  }
  k <- terms_value(ex)
  if (terms_have_param(base)) {
    if (k == 1) return(base)
    not_linear(e, sprintf("raises parameter `%s` to a power", terms_first_param(base)), st)
  }
  polynomial <- all(vapply(base, function(t) length(t$fac) == 0, logical(1)))
  if (polynomial && k >= 0 && k == round(k) && k <= 32) {
    out <- list(drift_term())
    for (i in seq_len(k)) out <- terms_times(out, base, e, st)
    if (all(vapply(out, function(t) all(t$pow <= 32), logical(1)))) return(out)
  }
  as_factor(e, st)
}

not_linear <- function(sub, why, st) {
  abort_kesol(
    sprintf(
      "The drift of `%s` must be linear in its parameters, but the term `%s` is not: it %s.",
      st$eq, deparse_one(sub), why
    ),
    class = "kesol_error_drift", call = st$call
  )
}

terms_have_param <- function(ts) any(vapply(ts, function(t) t$param != "", logical(1)))

terms_first_param <- function(ts) {
  for (t in ts) if (t$param != "") return(t$param)
  ""
}

terms_constant <- function(ts) {
  all(vapply(ts, function(t) t$param == "" && all(t$pow == 0) && length(t$fac) == 0, logical(1)))
}

terms_value <- function(ts) sum(vapply(ts, `[[`, 0, "coef"))

terms_scale <- function(ts, k) {
  lapply(ts, function(t) {
    t$coef <- t$coef * k
    t
  })
}

terms_times <- function(a, b, sub, st) {
  out <- vector("list", length(a) * length(b))
  i <- 0L
  for (s in a) {
    for (t in b) {
      if (s$param != "" && t$param != "") {
        not_linear(sub, sprintf("multiplies parameter `%s` by parameter `%s`", s$param, t$param), st)
      }
      i <- i + 1L
      out[[i]] <- drift_term(
        s$coef * t$coef, if (s$param != "") s$param else t$param,
        s$pow + t$pow, c(s$fac, t$fac)
      )
    }
  }
  out
}

# A parameter-free sub-expression of the coordinates as one factor, or a
# number when it holds no coordinate.
as_factor <- function(sub, st) {
  if (!any(all.names(sub) %in% st$coords)) {
    return(list(drift_term(eval_constant(sub, st))))
  }
  list(drift_term(fac = list(sub)))
}

unknown_symbol <- function(s, ctx) {
  abort_kesol(
    sprintf(
      "The drift of `%s` uses the unknown symbol `%s`: it is not a coordinate (%s)%s.",
      ctx$eq, s, paste0("`", ctx$coords, "`", collapse = ", "),
      if (!is.null(ctx$params)) ", a declared parameter or a constant" else " and cannot be a parameter"
    ),
    class = "kesol_error_drift", call = ctx$call
  )
}

# The value of a sub-expression without coordinates or parameters.
eval_constant <- function(e, ctx) {
  env <- list2env(ctx$constants, parent = baseenv())
  v <- suppressWarnings(eval(e, env))
  if (!(is.numeric(v) && length(v) == 1 && is.finite(v))) {
    abort_kesol(
      sprintf("In the drift of `%s`, `%s` is not a finite number.", ctx$eq, deparse_one(e)),
      class = "kesol_error_drift", call = ctx$call
    )
  }
  as.double(v)
}

# Terms with the same parameter, monomial and factors added up, in order of
# first appearance; terms whose coefficients cancel are dropped.
merge_terms <- function(terms) {
  keys <- vapply(terms, term_key, "")
  groups <- split(seq_along(terms), factor(keys, levels = unique(keys)))
  out <- list()
  for (g in groups) {
    t <- terms[[g[1]]]
    if (length(g) > 1) t$coef <- sum(vapply(terms[g], `[[`, 0, "coef"))
    if (t$coef != 0) out[[length(out) + 1]] <- t
  }
  out
}

term_key <- function(t) paste(t$param, feature_key(t), sep = "|")

feature_key <- function(t) {
  paste(c(t$pow, vapply(t$fac, deparse_one, "")), collapse = "|")
}
