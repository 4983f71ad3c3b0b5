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
