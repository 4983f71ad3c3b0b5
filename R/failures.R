# Failures of the compiled library seen from the R functions: what an error
# of the library means in the user's terms (which matrix, from which argument
# or which state) and what to try. The library's own message stays in the
# condition's `parent`.

# A handler for the library's errors (conditions of class "C++Error") met by
# the R function `call`; `what` names the computation ("simulation",
# "bridge", "sampler") and `where` says where it happened (e.g. "in chain 2
# at iteration 120, in the drift update"), if known.
engine_failure <- function(what, call, where = NULL, move = NULL) {
  function(e) abort_engine(e, what, call, where = where, move = move)
}

# Evaluates `expr` (a call into the library) with its errors translated; other
# conditions (an interrupt, a time limit, an error of R code) pass unchanged.
with_engine <- function(expr, what, call) {
  tryCatch(expr, `C++Error` = engine_failure(what, call))
}

abort_engine <- function(e, what, call, where = NULL, move = NULL, job = NULL, ...) {
  abort_kesol(engine_message(e, what, where, move, job),
    class = "kesol_error_engine", call = call, parent = e, ...
  )
}

# The message for the library's error `e`: what failed, where, and what to try.
# With the sampler's `job`, a numerical failure is blamed on what the numbers
# of the data and settings show (failure_cause()) before the move's reading
# of the library's message.
engine_message <- function(e, what, where = NULL, move = NULL, job = NULL) {
  msg <- conditionMessage(e)
  cls <- class(e)[1]
  what <- sub("^[Tt]he ", "", what)
  head <- sprintf("The %s failed%s", what, if (is.null(where)) "" else paste0(" ", where))
  reason <- if (!is.null(job) && is_numerical_failure(msg, cls)) failure_cause(job)
  reason <- reason %||% engine_reason(msg, cls, what, move %||% "")
  if (is.null(reason)) {
    return(sprintf("%s: %s", head, msg))
  }
  sprintf("%s: %s (%s).\nTry %s.", head, reason$what, msg, reason$try)
}

# What an error message of the library means for `what` ("sampler",
# "simulation", "bridge") and the sampler's move; NULL when it has no
# translation.
engine_reason <- function(msg, cls, what, move) {
  has <- function(x) grepl(x, msg, fixed = TRUE)
  memory <- cls == "std::bad_alloc" || has("requested size is too large")
  if (memory) {
    return(list(
      what = "the memory for its result or its working matrices could not be had",
      try = if (what == "sampler") {
        "a larger `thin`, fewer iterations, keep_latent = \"summary\", a smaller `steps_per_interval` or fewer chains"
      } else {
        "a smaller `n` or a larger `thin`"
      }
    ))
  }
  if (cls == "kesol::nonfinite_state") {
    return(list(
      what = "the chain reached a state that is not finite, so its updates became numerically unstable",
      try = "other starting values (`init`, `hidden$init`), a more informative prior (`prior`), a finer grid (`steps_per_interval` or `max_step`) or fixing parameters the data cannot inform (`fixed`)"
    ))
  }
  if (what == "sampler") {
    return(sampler_reason(has, move))
  }
  if (what == "simulation") {
    if (has("chol()") || has("eig_gen()") || has("index out of bounds")) {
      return(list(
        what = "the exact transition of \"OU\" over one step `dt` has no valid covariance: the drift matrix of `theta` or the factor `sigma` makes it degenerate",
        try = "method = \"euler\", another `dt` or a nonsingular `sigma`"
      ))
    }
    if (has("rank()")) {
      return(list(
        what = "the rank of the drift matrix of `theta` could not be computed",
        try = "finite values of moderate size in `theta`"
      ))
    }
  }
  NULL
}

sampler_reason <- function(has, move) {
  if (has("chol()")) {
    return(switch(move,
      drift = list(
        what = "in the drift update, the covariance of the drift parameters given the imputed path (from `prior$drift_cov` and the data) is not positive definite: the path carries (almost) no information on some drift parameter",
        try = "a proper prior with a smaller `prior$drift_cov`, fixing the drift parameters the data cannot inform (`fixed`), or drift_method = \"random_walk\""
      ),
      diffusion = list(
        what = "in the diffusion update, the proposal covariance of log(sigma1, sigma2) (`proposal$diff_cov`, as tuned) is not positive definite",
        try = "another `proposal$diff_cov`, or tune = FALSE"
      ),
      list(
        what = "in the update of the path, a proposal variance of a latent value is not positive: the state holds a diffusion coefficient of 0 or values the model does not allow",
        try = "other starting values (`init`, `hidden$init`)"
      )
    ))
  }
  if (has("inv()") && has("singular")) {
    if (move == "drift") {
      return(list(
        what = "in the drift update, the information on the drift parameters from the imputed path is singular: some of them are not identified by the data",
        try = "drift_method = \"conjugate\" with a proper prior (`prior$drift_cov`), or fixing the parameters the data cannot inform (`fixed`)"
      ))
    }
    return(list(
      what = "a diffusion coefficient is 0 (from `init` or `fixed`, or reached by the chain), so the path cannot be standardized",
      try = "positive values of sigma1 and sigma2 in `init` and `fixed`"
    ))
  }
  if (has("solve()")) {
    if (move == "drift") {
      return(list(
        what = "in the drift update, a linear system is singular: the prior covariance `prior$drift_cov` is degenerate, or a diffusion coefficient is (nearly) 0, from `init` or reached by the chain",
        try = "a prior covariance of moderate size (`prior$drift_cov`) and starting values of sigma1 and sigma2 that are not near 0 (`init`)"
      ))
    }
    return(list(
      what = sprintf(
        "%sthe diffusion matrix of the path's likelihood is singular: a diffusion coefficient is 0 or, for \"CIR\", the path reached 0",
        if (move == "") "" else sprintf("in the %s update, ", move)
      ),
      try = "positive starting values (`init`, `hidden$init`), and for \"CIR\" a finer grid (`steps_per_interval` or `max_step`)"
    ))
  }
  NULL
}

# Why a fit has no latent draws to give, in words: nothing was hidden, or the
# draws of what was hidden were not kept.
latent_absence <- function(fit) {
  if ((fit$data$n_missing %||% 0) == 0) {
    return("this fit has no latent values: both coordinates were observed at every time")
  }
  if (!is.null(fit$latent_summary)) {
    return("this fit kept only summaries of its latent values (keep_latent = \"summary\"); latent_summary() gives them")
  }
  "this fit kept no draws of its latent values (keep_latent = \"none\"); refit with keep_latent = \"all\" to have them"
}

# The main runs' drift updates whose precision matrix was so badly scaled
# (its diagonal spanning more than about 32 orders of magnitude) that the
# matrix library would call it singular: they were solved exactly after
# rescaling, and are counted. Such a state almost always comes from settings
# far from the data, so the warning names the suspect the numbers show.
warn_rescaled <- function(runs, job, call) {
  counts <- vapply(runs, function(r) as.numeric(r$drift_rescaled %||% 0), numeric(1))
  if (!any(counts > 0)) {
    return(invisible())
  }
  cause <- if (identical(job$drift_method, "flat")) {
    # the likeliest cause: a direction of the drift the data hardly inform,
    # which a flat prior leaves free to run off
    list(
      what = "the drift prior is flat (drift_method = \"flat\"), and the data inform some direction of the drift parameters hardly at all, so the chain can run off along it",
      try = "drift_method = \"conjugate\" with a proper prior (`prior$drift_cov`), or fixing the parameters the data cannot inform (`fixed`)"
    )
  } else {
    tryCatch(failure_cause(job), error = function(e) NULL)
  }
  chains <- which(counts > 0)
  msg <- sprintf(
    paste0(
      "In %s drift update%s (chain%s %s), the precision of the drift parameters given the path ",
      "spanned more orders of magnitude than double precision holds: %s. ",
      "The drift was drawn exactly after rescaling, but such a state is rarely meant.\nTry %s."
    ),
    format(sum(counts)), plural(sum(counts)), plural(length(chains)), paste(chains, collapse = ", "),
    cause$what %||% "a diffusion coefficient (nearly) 0, or a prior variance of the drift (nearly) 0 or huge",
    cause$try %||% "starting and fixed values of sigma1 and sigma2 of the size of the data's increments (`init`, `fixed`) and a prior covariance of moderate size (`prior$drift_cov`)"
  )
  warning_kesol(msg, call = call, class = "kesol_warning_numerics", counts = counts)
}
