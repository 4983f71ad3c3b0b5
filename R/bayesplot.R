# Methods of bayesplot's generics for a fit, registered when bayesplot is
# loaded (it is suggested, not imported): pp_check() draws replicated data
# with bayesplot's ppc_ functions, rhat() and neff_ratio() give the
# diagnostics that mcmc_rhat() and mcmc_neff() draw.

#' bayesplot's checks and diagnostics of a diffusion fit
#'
#' With bayesplot installed, `bayesplot::pp_check(fit)`, `bayesplot::rhat(fit)`
#' and `bayesplot::neff_ratio(fit)` work on a fit as they do on a brms or
#' rstanarm fit; the methods are registered when bayesplot is loaded.
#'
#' `pp_check()` simulates `nsim` replicated data sets with
#' [simulate.kesol_fit()] and hands the observed values of one coordinate
#' (all series in order, the values that were observed) and the
#' replications' values at the same places to bayesplot's `ppc_<type>()`
#' function, as `y` and `yrep`. Functions of bayesplot that take `x` (such
#' as `"intervals"` and `"ribbon"`) get the observation times. Replications
#' that left the finite numbers are left out (the warning of
#' [simulate.kesol_fit()] counts them). [predictive_check()] and
#' `plot(fit, which = "check")` give KESOL's own check, whose default
#' statistics see the dynamics.
#'
#' `rhat()` is the rank-normalized R-hat and `neff_ratio()` the bulk
#' effective sample size over the number of draws (all chains), of
#' package posterior, as [summary()][summary.kesol_fit] shows them.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param type The name of a bayesplot function `ppc_<type>()`, such as
#'   `"dens_overlay"` (the default), `"ecdf_overlay"`, `"stat"`,
#'   `"stat_2d"`, `"intervals"` or `"ribbon"`.
#' @param nsim Number of replicated data sets; by default 10 for the
#'   functions that draw each replication (`"dens_overlay"`, `"hist"`, ...)
#'   and 200 for the others.
#' @param ndraws The same as `nsim`, as brms calls it.
#' @param coordinate The coordinate to check, `"x1"` or `"x2"`; by default
#'   `x1`, or `x2` when `x1` was never observed.
#' @param seed As in [simulate.kesol_fit()].
#' @param pars Parameters; by default those that were not fixed.
#' @param ... For `pp_check()`, passed to the bayesplot function (such as
#'   `stat = "sd"` for `type = "stat"`); otherwise not used.
#' @return `pp_check()`: the plot of bayesplot (a ggplot object).
#'   `rhat()`, `neff_ratio()`: a named numeric vector, one value per
#'   parameter (`NA` for draws that do not vary).
#' @name kesol_bayesplot
#' @examplesIf requireNamespace("bayesplot", quietly = TRUE)
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 2000, chains = 2)
#' bayesplot::pp_check(fit, seed = 1)
#' bayesplot::pp_check(fit, type = "stat", stat = "sd", seed = 1)
#' bayesplot::mcmc_rhat(bayesplot::rhat(fit))
#' bayesplot::neff_ratio(fit)
NULL

#' @rdname kesol_bayesplot
#' @usage \method{pp_check}{kesol_fit}(object, type = "dens_overlay", nsim = NULL,
#'   coordinate = NULL, seed = NULL, ndraws = NULL, ...)
#' @rawNamespace S3method(bayesplot::pp_check, kesol_fit)
pp_check.kesol_fit <- function(object, type = "dens_overlay", nsim = NULL, coordinate = NULL,
                               seed = NULL, ndraws = NULL, ...) {
  call <- caller_call(0)
  if (!is.null(ndraws)) {
    if (!is.null(nsim)) abort_arg("ndraws", "Give the number of replications as `nsim` or as `ndraws`, not both.", call)
    nsim <- ndraws
  }
  if (!requireNamespace("bayesplot", quietly = TRUE)) {
    abort_kesol("`pp_check()` draws with package bayesplot, which is not installed.", call = call)
  }
  if (!(is.character(type) && length(type) == 1 && !is.na(type) && nzchar(type))) {
    abort_argument("type", "the name of a bayesplot function `ppc_<type>()`, such as \"dens_overlay\"", type, call)
  }
  fun_name <- paste0("ppc_", sub("^ppc_", "", type))
  fun <- get0(fun_name, envir = asNamespace("bayesplot"), mode = "function")
  if (is.null(fun) || grepl("grouped|_data$", fun_name)) {
    abort_arg("type", sprintf(
      "`type` names no bayesplot function that pp_check() can use: `bayesplot::%s()` %s. Try \"dens_overlay\", \"ecdf_overlay\", \"stat\", \"intervals\" or \"ribbon\".",
      fun_name, if (is.null(fun)) "does not exist" else "needs a grouping or returns data"
    ), call)
  }
  k <- pp_coordinate(object, coordinate, call)
  per_draw <- grepl("overlay|^ppc_(hist|dens|boxplot|freqpoly)$", fun_name)
  nsim <- if (is.null(nsim)) {
    if (per_draw) 10 else 200
  } else {
    check_number(nsim, if (is.null(ndraws)) "nsim" else "ndraws", call, min = 1, max = 1e5, whole = TRUE)
  }
  reps <- as.data.frame(simulate.kesol_fit(object, nsim = nsim, seed = seed, progress = FALSE))
  observed <- observed_view(object)
  y <- observed_values(observed, k)
  by_sim <- split(seq_len(nrow(reps)), reps$sim)
  yrep <- t(vapply(by_sim, function(rows) {
    observed_values(replicated_view(observed, reps$x1[rows], reps$x2[rows]), k)
  }, numeric(length(y))))
  yrep <- yrep[apply(is.finite(yrep), 1, all), , drop = FALSE]
  if (nrow(yrep) == 0) {
    abort_kesol("No replication stayed finite: pp_check() has nothing to draw.", call = call)
  }
  args <- list(y = unname(y), yrep = unname(yrep), ...)
  if ("x" %in% names(formals(fun)) && is.null(args$x)) {
    args$x <- unlist(lapply(observed, function(s) s$time[s$observed[, k]]))
  }
  do.call(fun, args)
}

# The coordinate of pp_check(): given by its label, or the one the
# predictive check uses; one that was never observed is refused.
pp_coordinate <- function(fit, coordinate, call) {
  labels <- coordinate_labels(fit)
  seen <- vapply(1:2, function(k) k <= ncol(fit$data$obs) && any(!is.na(fit$data$obs[, k])), logical(1))
  if (is.null(coordinate)) {
    return(checked_coordinate(fit))
  }
  choices <- labels[seen]
  if (!(is.character(coordinate) && length(coordinate) == 1 && coordinate %in% choices)) {
    abort_argument("coordinate", sprintf(
      "the label of a coordinate that was observed (%s)", paste0("\"", choices, "\"", collapse = " or ")
    ), coordinate, call)
  }
  match(coordinate, labels)
}

#' @rdname kesol_bayesplot
#' @usage \method{rhat}{kesol_fit}(object, pars = NULL, ...)
#' @rawNamespace S3method(bayesplot::rhat, kesol_fit)
rhat.kesol_fit <- function(object, pars = NULL, ...) {
  fit_diagnostic(object, pars, posterior::rhat, caller_call(0))
}

#' @rdname kesol_bayesplot
#' @usage \method{neff_ratio}{kesol_fit}(object, pars = NULL, ...)
#' @rawNamespace S3method(bayesplot::neff_ratio, kesol_fit)
neff_ratio.kesol_fit <- function(object, pars = NULL, ...) {
  d <- dim(object$draws)
  fit_diagnostic(object, pars, posterior::ess_bulk, caller_call(0)) / (d[1] * d[2])
}

# A diagnostic of the draws of each parameter in `pars` (by default the free
# ones), named by parameter.
fit_diagnostic <- function(fit, pars, fun, call) {
  pars <- check_plot_pars(fit, pars, call)
  chains <- dim(fit$draws)[2]
  vapply(pars, function(v) draws_stat(fun, matrix(fit$draws[, , v], ncol = chains)), numeric(1))
}
