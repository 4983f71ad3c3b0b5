#' A drift model: a built-in one, or a drift of your own
#'
#' Describes the drift \eqn{b(x)} of a two-dimensional diffusion
#' \deqn{dX_k = b_k(X)\, dt + \sigma_k\, dW_k, \quad k = 1, 2,}
#' whose drift is linear in its parameters. Give one right-hand side per
#' coordinate, as a one-sided formula; every symbol that is not a coordinate
#' or a constant is a parameter. The model can then be given to
#' [simulate_diffusion()] and [estimate_diffusion()] wherever a model name
#' goes, and the fit is labelled with your parameter names.
#'
#' Each right-hand side must be linear in the parameters: a sum of terms,
#' each a parameter (or none, an offset) times a function of the
#' coordinates. The same parameter may appear in several terms and in both
#' equations. Polynomial terms in the coordinates are evaluated at full
#' speed; `exp`, `log`, `sqrt`, `sin`, `cos`, `tanh`, `abs`, `/` and powers of
#' the coordinates may be used too. The drift is compiled once into a small
#' native program, so no R code runs while a path is simulated or sampled,
#' and the conjugate drift update (`drift_method = "conjugate"` or
#' `"flat"`) works for it as for the built-in models. The diffusion is
#' constant and diagonal, `(sigma1, sigma2)`.
#'
#' `drift_model("OU")`, `"CIR"`, `"FHN"` and `"FHN5"` return the built-in
#' models; printing them shows their drift in terms of their parameters
#' `theta1`, ..., `thetap`.
#'
#' @param ... Either one model name (`"OU"`, `"CIR"`, `"FHN"`, `"FHN5"`), or
#'   two one-sided formulas, the drift of the first and of the second
#'   coordinate. Their names name the coordinates (by default `x1`, `x2`).
#' @param parameters Optional: the parameter names in the order wanted for
#'   the draws. By default every symbol other than the coordinates and the
#'   constants, in order of first appearance; when given, any other symbol
#'   is an error.
#' @param constants Optional named list of numbers that the formulas use by
#'   name (for example `list(k = 2)`).
#' @return An object of class `kesol_drift_model`.
#' @seealso [simulate_diffusion()], [estimate_diffusion()]
#' @examples
#' drift_model("FHN")
#'
#' # An Ornstein-Uhlenbeck process with a cubic restoring force
#' cubic <- drift_model(x1 = ~ a - b * x1 - c * x1^3, x2 = ~ -d * x2)
#' cubic
#'
#' # FitzHugh-Nagumo with named coordinates and a constant
#' fhn <- drift_model(v = ~ eps * (v - v^3 / k - w) + I,
#'                    w = ~ gamma * v - w + beta, constants = list(k = 3))
#' fhn
#' @export
drift_model <- function(..., parameters = NULL, constants = list()) {
  call <- caller_call(0)
  eqs <- list(...)
  if (length(eqs) == 1 && is.character(eqs[[1]])) {
    name <- check_choice(eqs[[1]], "model", call, names(builtin_drifts))
    return(builtin_drift_model(name))
  }
  if (length(eqs) != 2) {
    abort_kesol(
      sprintf("`drift_model()` needs one model name or two drift formulas, one per coordinate, not %d argument%s.",
              length(eqs), plural(length(eqs))),
      class = "kesol_error_argument", call = call
    )
  }
  coords <- names(eqs)
  if (is.null(coords)) coords <- c("", "")
  coords[coords == ""] <- c("x1", "x2")[coords == ""]
  exprs <- lapply(seq_along(eqs), function(i) drift_rhs(eqs[[i]], coords[i], call))
  names(exprs) <- coords
  new_drift_model(exprs, coords, parameters, constants, call)
}

# The right-hand side of one drift equation.
drift_rhs <- function(x, coord, call) {
  if (inherits(x, "formula")) {
    if (length(x) != 2) {
      abort_kesol(
        sprintf("The drift of `%s` must be a one-sided formula such as `~ a * %s`, not `%s`.",
                coord, coord, deparse_one(x)),
        class = "kesol_error_argument", call = call
      )
    }
    return(x[[2]])
  }
  if (is.call(x) || is.name(x) || (is.numeric(x) && length(x) == 1)) {
    return(x)
  }
  abort_kesol(
    sprintf("The drift of `%s` must be a one-sided formula, not %s.", coord, describe_value(x)),
    class = "kesol_error_argument", call = call
  )
}

deparse_one <- function(e) paste(deparse(e, width.cutoff = 500L), collapse = " ")

drift_functions <- c("exp", "log", "sqrt", "sin", "cos", "tanh", "abs")

# Built-in models: their drift as formulas of theta1..thetap (the form in
# which they are computed), their diffusion form.
builtin_drifts <- list(
  OU = list(
    x1 = quote(-theta1 * x1 - theta2 * x2 + theta5),
    x2 = quote(-theta3 * x1 - theta4 * x2 + theta6), p = 6L, sqrt_diffusion = FALSE
  ),
  CIR = list(
    x1 = quote(-theta1 * x1 - theta2 * x2 + theta5),
    x2 = quote(-theta3 * x1 - theta4 * x2 + theta6), p = 6L, sqrt_diffusion = TRUE
  ),
  FHN = list(
    x1 = quote(theta1 * (x1 - x1^3 - x2) + theta2),
    x2 = quote(-x2 + theta3 * x1 + theta4), p = 4L, sqrt_diffusion = FALSE
  ),
  FHN5 = list(
    x1 = quote(-theta1 * x1^3 + theta2 * (x1 - x2) + theta3),
    x2 = quote(-x2 + theta4 * x1 + theta5), p = 5L, sqrt_diffusion = FALSE
  )
)

builtin_drift_model <- function(name) {
  b <- builtin_drifts[[name]]
  out <- new_drift_model(
    list(x1 = b$x1, x2 = b$x2), c("x1", "x2"),
    parameters = paste0("theta", seq_len(b$p)), constants = list(), call = NULL
  )
  out$name <- name
  out$sqrt_diffusion <- b$sqrt_diffusion
  out
}

new_drift_model <- function(exprs, coords, parameters, constants, call) {
  fail <- function(msg) abort_kesol(msg, class = "kesol_error_drift", call = call)
  if (anyDuplicated(coords) || any(coords %in% c("time", "sigma1", "sigma2"))) {
    fail(sprintf(
      "The coordinates must have two different names other than `time`, `sigma1` and `sigma2`, not `%s` and `%s`.",
      coords[1], coords[2]
    ))
  }
  if (!(is.list(constants) || is.numeric(constants)) ||
    (length(constants) > 0 && (is.null(names(constants)) || any(names(constants) == ""))) ||
    !all(vapply(constants, function(v) is.numeric(v) && length(v) == 1 && is.finite(v), logical(1)))) {
    fail("`constants` must be a named list of single finite numbers.")
  }
  constants <- as.list(constants)
  if (!is.null(parameters) && !(is.character(parameters) && length(parameters) > 0 &&
    !anyNA(parameters) && !anyDuplicated(parameters))) {
    fail("`parameters` must be a character vector of different names.")
  }
  clash <- intersect(c(parameters, names(constants)), coords)
  if (length(clash) > 0) {
    fail(sprintf(
      "`%s` is a coordinate and cannot also be a %s.",
      clash[1], if (clash[1] %in% parameters) "parameter" else "constant"
    ))
  }
  clash <- intersect(parameters, names(constants))
  if (length(clash) > 0) {
    fail(sprintf("`%s` cannot be both a parameter and a constant.", clash[1]))
  }
  bad <- intersect(c(parameters, names(constants)), c("sigma1", "sigma2"))
  if (length(bad) > 0) {
    fail(sprintf("`%s` names a diffusion coefficient and cannot be a drift parameter or a constant.", bad[1]))
  }
  ctx <- list(
    coords = coords, params = parameters, constants = constants, found = character(),
    call = call
  )
  terms <- list()
  for (d in 1:2) {
    ctx$eq <- coords[d]
    ctx$whole <- exprs[[d]]
    res <- expand_drift(exprs[[d]], ctx)
    ctx$found <- res$found
    terms[[d]] <- merge_terms(res$terms)
  }
  params <- parameters %||% ctx$found
  if (length(params) == 0) {
    fail("The drift has no parameter: every symbol in it is a coordinate or a constant.")
  }
  unused <- setdiff(params, unique(unlist(lapply(terms, function(t) vapply(t, `[[`, "", "param")))))
  if (length(unused) > 0) {
    fail(sprintf(
      "Parameter `%s` %s.", unused[1],
      if (unused[1] %in% ctx$found) "has no effect: its terms add up to zero" else "does not appear in the drift"
    ))
  }
  structure(
    list(
      name = NULL, coords = coords, params = params, equations = exprs,
      constants = constants, sqrt_diffusion = FALSE,
      program = compile_drift(terms, params, ctx)
    ),
    class = "kesol_drift_model"
  )
}

# ---- expansion into terms -----------------------------------------------------

# A term: coef * param * x1^pow[1] * x2^pow[2] * (product of `fac`), param ""
# for none, `fac` param-free calls of the coordinates.
drift_term <- function(coef = 1, param = "", pow = c(0L, 0L), fac = list()) {
  list(coef = coef, param = param, pow = pow, fac = fac)
}

# Expands `e` into a list of terms; `ctx$found` collects the parameters in
# order of first appearance.
expand_drift <- function(e, ctx) {
  found <- ctx$found
  not_linear <- function(sub, why) {
    abort_kesol(
      sprintf(
        "The drift of `%s` must be linear in its parameters, but the term `%s` is not: it %s.",
        ctx$eq, deparse_one(sub), why
      ),
      class = "kesol_error_drift", call = ctx$call
    )
  }
  has_param <- function(ts) any(vapply(ts, function(t) t$param != "", logical(1)))
  first_param <- function(ts) {
    for (t in ts) if (t$param != "") return(t$param)
    ""
  }
  is_constant <- function(ts) {
    all(vapply(ts, function(t) t$param == "" && all(t$pow == 0) && length(t$fac) == 0, logical(1)))
  }
  constant_value <- function(ts) sum(vapply(ts, `[[`, 0, "coef"))
  scale <- function(ts, k) lapply(ts, function(t) {
    t$coef <- t$coef * k
    t
  })
  times <- function(a, b, sub) {
    out <- list()
    for (s in a) {
      for (t in b) {
        if (s$param != "" && t$param != "") {
          not_linear(sub, sprintf("multiplies parameter `%s` by parameter `%s`", s$param, t$param))
        }
        out[[length(out) + 1]] <- drift_term(
          s$coef * t$coef, if (s$param != "") s$param else t$param,
          s$pow + t$pow, c(s$fac, t$fac)
        )
      }
    }
    out
  }
  # A parameter-free sub-expression of the coordinates as one factor, or a
  # number when it holds no coordinate.
  as_factor <- function(sub) {
    if (!any(all.names(sub) %in% ctx$coords)) {
      v <- eval_constant(sub, ctx)
      return(list(drift_term(v)))
    }
    list(drift_term(fac = list(sub)))
  }
  walk <- function(e) {
    if (is.numeric(e) && length(e) == 1 && is.finite(e)) {
      return(list(drift_term(as.double(e))))
    }
    if (is.name(e)) {
      s <- as.character(e)
      if (s %in% ctx$coords) {
        return(list(drift_term(pow = as.integer(ctx$coords == s))))
      }
      if (s %in% names(ctx$constants)) {
        return(list(drift_term(as.double(ctx$constants[[s]]))))
      }
      if (!is.null(ctx$params)) {
        if (s %in% ctx$params) {
          if (!(s %in% found)) found <<- c(found, s)
          return(list(drift_term(param = s)))
        }
        if (s == "pi") return(list(drift_term(pi)))
        unknown_symbol(s, ctx)
      }
      if (s == "pi") return(list(drift_term(pi)))
      if (grepl("^x[0-9]+$", s) || s %in% c(drift_functions, "sigma1", "sigma2", "time")) {
        unknown_symbol(s, ctx)
      }
      if (!(s %in% found)) found <<- c(found, s)
      return(list(drift_term(param = s)))
    }
    if (!is.call(e) || !is.name(e[[1]])) {
      abort_kesol(
        sprintf("The drift of `%s` contains `%s`, which is not a number, a symbol or a call.",
                ctx$eq, deparse_one(e)),
        class = "kesol_error_drift", call = ctx$call
      )
    }
    f <- as.character(e[[1]])
    n_args <- length(e) - 1
    if (f == "(" && n_args == 1) return(walk(e[[2]]))
    if (f == "+" && n_args == 1) return(walk(e[[2]]))
    if (f == "-" && n_args == 1) return(scale(walk(e[[2]]), -1))
    if (f == "+" && n_args == 2) return(c(walk(e[[2]]), walk(e[[3]])))
    if (f == "-" && n_args == 2) return(c(walk(e[[2]]), scale(walk(e[[3]]), -1)))
    if (f == "*" && n_args == 2) return(times(walk(e[[2]]), walk(e[[3]]), e))
    if (f == "/" && n_args == 2) {
      num <- walk(e[[2]])
      den <- walk(e[[3]])
      if (has_param(den)) {
        not_linear(e, sprintf("divides by parameter `%s`", first_param(den)))
      }
      if (is_constant(den)) return(scale(num, 1 / constant_value(den)))
      return(times(num, list(drift_term(fac = list(call("/", 1, e[[3]])))), e))
    }
    if (f == "^" && n_args == 2) {
      ex <- walk(e[[3]])
      if (has_param(ex)) {
        not_linear(e, sprintf("has parameter `%s` in an exponent", first_param(ex)))
      }
      base <- walk(e[[2]])
      if (!is_constant(ex)) {
        if (has_param(base)) {
          not_linear(e, sprintf("raises parameter `%s` to a power", first_param(base)))
        }
        return(as_factor(e))
      }
      k <- constant_value(ex)
      if (has_param(base)) {
        if (k == 1) return(base)
        not_linear(e, sprintf("raises parameter `%s` to a power", first_param(base)))
      }
      polynomial <- all(vapply(base, function(t) length(t$fac) == 0, logical(1)))
      if (polynomial && k >= 0 && k == round(k) && k <= 32) {
        out <- list(drift_term())
        for (i in seq_len(k)) out <- times(out, base, e)
        if (all(vapply(out, function(t) all(t$pow <= 32), logical(1)))) return(out)
      }
      return(as_factor(e))
    }
    if (f %in% drift_functions && n_args == 1) {
      inner <- walk(e[[2]])
      if (has_param(inner)) {
        not_linear(e, sprintf("has parameter `%s` inside %s()", first_param(inner), f))
      }
      return(as_factor(e))
    }
    abort_kesol(
      sprintf(
        "The drift of `%s` uses `%s`, which is not supported: use numbers, the coordinates, parameters, + - * / ^ and %s.",
        ctx$eq, deparse_one(e), paste0(drift_functions, "()", collapse = ", ")
      ),
      class = "kesol_error_drift", call = ctx$call
    )
  }
  terms <- walk(e)
  list(terms = terms, found = found)
}

unknown_symbol <- function(s, ctx) {
  known <- c(ctx$coords, ctx$params, names(ctx$constants))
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
  v <- eval(e, env)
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
  out <- list()
  for (k in unique(keys)) {
    same <- terms[keys == k]
    t <- same[[1]]
    if (length(same) > 1) t$coef <- sum(vapply(same, `[[`, 0, "coef"))
    if (t$coef != 0) out[[length(out) + 1]] <- t
  }
  out
}

term_key <- function(t) paste(t$param, feature_key(t), sep = "|")

feature_key <- function(t) {
  paste(c(t$pow, vapply(t$fac, deparse_one, "")), collapse = "|")
}

# ---- compilation ---------------------------------------------------------------

# The flat program the native code evaluates: features (monomial exponents
# and an optional function), terms by coordinate then parameter slot in the
# order written, and the stack code of the functions.
compile_drift <- function(terms, params, ctx) {
  features <- list()
  feature_keys <- character()
  fn_code <- list()
  rows <- list()
  for (d in 1:2) {
    for (t in terms[[d]]) {
      key <- feature_key(t)
      f <- match(key, feature_keys)
      if (is.na(f)) {
        fn <- -1L
        if (length(t$fac) > 0) {
          fn_code[[length(fn_code) + 1]] <- factor_code(t$fac, ctx)
          fn <- length(fn_code) - 1L
        }
        features[[length(features) + 1]] <- c(t$pow, fn)
        feature_keys <- c(feature_keys, key)
        f <- length(features)
      }
      slot <- if (t$param == "") 0L else match(t$param, params)
      rows[[length(rows) + 1]] <- c(d - 1L, slot, f - 1L, length(rows))
      rows[[length(rows)]] <- c(rows[[length(rows)]], t$coef)
    }
  }
  tab <- do.call(rbind, rows)
  coefs <- tab[, 5]
  ord <- order(tab[, 1], tab[, 2], tab[, 4])
  ft <- matrix(unlist(features), ncol = 3, byrow = TRUE)
  ops <- unlist(lapply(fn_code, `[[`, "op"))
  vals <- unlist(lapply(fn_code, `[[`, "value"))
  list(
    p = length(params),
    feature_pow1 = as.integer(ft[, 1]), feature_pow2 = as.integer(ft[, 2]),
    feature_fn = as.integer(ft[, 3]),
    term_eq = as.integer(tab[ord, 1]), term_slot = as.integer(tab[ord, 2]),
    term_feature = as.integer(tab[ord, 3]), term_coef = as.double(coefs[ord]),
    code_op = as.integer(ops %||% integer()), code_value = as.double(vals %||% numeric()),
    fn_length = as.integer(vapply(fn_code, function(c) length(c$op), 0L))
  )
}

drift_ops <- c(
  x1 = 1L, x2 = 2L, constant = 3L, `+` = 4L, `-` = 5L, `*` = 6L, `/` = 7L, neg = 8L,
  `^` = 9L, exp = 10L, log = 11L, sqrt = 12L, sin = 13L, cos = 14L, tanh = 15L, abs = 16L,
  ipow = 17L
)

# Stack code of the product of the factors.
factor_code <- function(fac, ctx) {
  op <- integer()
  value <- numeric()
  emit <- function(o, v = 0) {
    op <<- c(op, drift_ops[[o]])
    value <<- c(value, v)
  }
  gen <- function(e) {
    if (is.numeric(e)) return(emit("constant", as.double(e)))
    if (is.name(e)) {
      s <- as.character(e)
      if (s %in% ctx$coords) return(emit(c("x1", "x2")[match(s, ctx$coords)]))
      return(emit("constant", eval_constant(e, ctx)))
    }
    f <- as.character(e[[1]])
    if (!any(all.names(e) %in% ctx$coords)) return(emit("constant", eval_constant(e, ctx)))
    if (f == "(") return(gen(e[[2]]))
    if (length(e) == 2 && f == "+") return(gen(e[[2]]))
    if (length(e) == 2 && f == "-") {
      gen(e[[2]])
      return(emit("neg"))
    }
    if (f == "^" && !any(all.names(e[[3]]) %in% ctx$coords)) {
      k <- eval_constant(e[[3]], ctx)
      if (k == round(k) && abs(k) <= 1024) {
        gen(e[[2]])
        return(emit("ipow", k))
      }
    }
    for (a in as.list(e)[-1]) gen(a)
    emit(f)
  }
  for (i in seq_along(fac)) {
    gen(fac[[i]])
    if (i > 1) emit("*")
  }
  list(op = op, value = value)
}

# ---- use by the other functions -----------------------------------------------

# A model argument: a built-in model's name, or a model made by
# drift_model(). A built-in model made by drift_model() becomes its name, so
# that it runs exactly as the name does; a drift of one's own stays a model.
check_model <- function(model, arg, call, default = NULL) {
  if (inherits(model, "kesol_drift_model")) {
    return(if (is.null(model$name)) model else model$name)
  }
  if (!is.null(default) && identical(model, default)) {
    return(default[1])
  }
  if (!(is.character(model) && length(model) == 1 && !is.na(model) && model %in% model_names)) {
    what <- sprintf(
      "one of %s or a model made by `drift_model()`",
      paste0("\"", model_names, "\"", collapse = ", ")
    )
    abort_argument(arg, what, model, call)
  }
  model
}

is_user_model <- function(model) inherits(model, "kesol_drift_model")

# How a model is called in headers: `model "FHN"`, or `your own drift (a, b)`.
model_label <- function(model, capital = FALSE) {
  out <- if (is_user_model(model)) {
    sprintf("your own drift (%s)", paste(model$params, collapse = ", "))
  } else {
    sprintf("model \"%s\"", model)
  }
  if (capital) paste0(toupper(substring(out, 1, 1)), substring(out, 2)) else out
}

# Values of the drift parameters, unnamed in parameter order or named by
# parameter (then in any order, all of them).
check_drift_values <- function(x, arg, call, pars) {
  nm <- names(x)
  x <- check_vector(x, arg, call, len = length(pars))
  if (is.null(nm)) {
    return(x)
  }
  names(x) <- nm
  if (!setequal(nm, pars) || anyDuplicated(nm)) {
    abort_arg(arg, sprintf(
      "`%s` must be named by the drift parameters %s, each once (or be unnamed, in that order).",
      arg, paste(pars, collapse = ", ")
    ), call)
  }
  unname(x[pars])
}

# A prior setting named by drift parameters, as the whole vector in
# parameter order: the named ones set, the others at `default`. Unnamed
# settings are returned as they are.
prior_by_name <- function(x, arg, call, pars, default) {
  if (is.null(x) || is.null(names(x)) || is.matrix(x)) {
    return(x)
  }
  if (!is.numeric(x) || any(!(names(x) %in% pars)) || anyDuplicated(names(x))) {
    abort_arg(arg, sprintf(
      "`%s` must be named by drift parameters among %s, each once.",
      arg, paste(pars, collapse = ", ")
    ), call)
  }
  out <- stats::setNames(rep(default, length(pars)), pars)
  out[names(x)] <- x
  unname(out)
}

# ---- printing -------------------------------------------------------------------

#' @export
format.kesol_drift_model <- function(x, ...) {
  what <- if (is.null(x$name)) "Drift model of your own" else sprintf("Built-in drift model \"%s\"", x$name)
  noise <- if (x$sqrt_diffusion) {
    sprintf("sigma%d * sqrt(%s) dW%d", 1:2, x$coords, 1:2)
  } else {
    sprintf("sigma%d dW%d", 1:2, 1:2)
  }
  eq <- vapply(x$equations, deparse_one, "")
  width <- max(nchar(x$coords))
  c(
    sprintf("%s, %d drift parameter%s: %s", what, length(x$params), plural(length(x$params)),
            paste(x$params, collapse = ", ")),
    sprintf("  d%s = (%s) dt + %s", formatC(x$coords, width = -width), eq, noise),
    if (length(x$constants) > 0) {
      sprintf("  constants: %s", paste(names(x$constants), "=", unlist(x$constants), collapse = ", "))
    }
  )
}

#' @export
print.kesol_drift_model <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}
