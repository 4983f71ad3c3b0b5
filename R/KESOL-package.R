#' KESOL: simulation and Bayesian estimation of two-dimensional diffusions
#'
#' Brownian bridges, exact and Euler simulation of diffusions whose drift is
#' linear in its parameters, and Bayesian estimation of drift and diffusion
#' parameters by MCMC with data augmentation.
#'
#' The functions for users are [simulate_diffusion()], [brownian_bridge()] and
#' [estimate_diffusion()], with the methods of the fit it returns:
#' [print()][print.kesol_fit], [summary()][summary.kesol_fit],
#' [plot()][plot.kesol_fit], [coef()][coef.kesol_fit], [nobs()][nobs.kesol_fit],
#' [simulate()][simulate.kesol_fit], [predict()][predict.kesol_fit],
#' [predictive_check()], [latent_summary()], and the draws formats of [as.array()][as.array.kesol_fit],
#' [coda][as.mcmc.kesol_fit] and [posterior][kesol_draws], and bayesplot's
#' [pp_check(), rhat() and neff_ratio()][kesol_bayesplot]. Simulated paths and
#' bridges have [print and plot methods][kesol_path].
#'
#' The compiled entry points `BBSim`, `DiffSim` and `Estfun` can also be
#' called directly with `.Call("BBSim", ..., PACKAGE = "KESOL")`. The R
#' functions use entries of their own (see `R/native.R` in the sources) and
#' check their arguments first; the entry points check almost nothing, so
#' a wrong shape is answered in the words of the matrix library (such as
#' "not a matrix" for a plain vector, or "copy into submatrix: incompatible
#' matrix dimensions").
#'
#' @section Entry points:
#' Every matrix argument must be an R matrix (a plain vector is "not a
#' matrix"); every number a single value. The first call in a session warns
#' that the seed is set with [set.seed()]; the `seed` argument draws nothing.
#' \describe{
#'   \item{`.Call("BBSim", startPoint, endPoint, numPoints, diffFactor,
#'     endTime, startTime, seed, dim, PACKAGE = "KESOL")`}{A Brownian bridge
#'     in `dim` = d coordinates: `startPoint`, `endPoint` 1 x d matrices,
#'     `numPoints` the number of points (both ends included), `diffFactor` a
#'     d x d factor F of the noise (covariance per unit time
#'     \eqn{F^T F}{t(F) F}), `endTime`, `startTime` numbers, `seed` an
#'     integer. Returns the `numPoints` x d bridge.}
#'   \item{`.Call("DiffSim", numPoints, startPoint, timeStep, theta,
#'     diffFactor, seed, thinning, model, PACKAGE = "KESOL")`}{One path of
#'     model `model` (`"OU"`, `"OUa"`, `"CIR"`, `"FHN"`, `"FHN5"`):
#'     `numPoints` grid points spaced `timeStep` from the 1 x 2 matrix
#'     `startPoint`, `theta` a 1 x p matrix (p = 6, 6, 4, 5), `diffFactor` a
#'     2 x 2 matrix, `seed` an integer, `thinning` k: every k-th point is
#'     kept when k > 1. Returns a matrix of 2 columns.}
#'   \item{`.Call("Estfun", obsSpacing, observations, pointsPerInterval,
#'     numIter, seed, initValues, fixedParams, diffPriorMean, diffPriorCov,
#'     diffPropCov, latentInit, model, driftPriorMean, driftPriorCov,
#'     driftPropCov, driftMethod, latentStartMean, latentStartVar, pathCorr,
#'     pointCorr, PACKAGE = "KESOL")`}{The sampler on equally spaced
#'     observations (an n x 2 or n x 1 matrix `observations`, spacing
#'     `obsSpacing`), `pointsPerInterval` grid points per interval (both ends
#'     counted), `numIter` iterations; `initValues` a 1 x (p + 2) matrix of
#'     start values (drift, then sigma1, sigma2); `fixedParams` a 3 x K
#'     matrix, one column per fixed parameter (its index from 1 over
#'     theta_1..theta_p, sigma1, sigma2; its value; kind 1 for drift, 2 for
#'     diffusion), drift parameters first (any other row count: nothing
#'     fixed); the diffusion prior mean (1 x 2) and
#'     covariance and proposal covariance (2 x 2); `latentInit` an n x 1
#'     matrix; `model` a name; the drift prior mean (1 x p), covariance and
#'     proposal covariance (p x p); `driftMethod` 0, 1 or 2; four numbers.
#'     Returns the named list `Drift`, `Diff`, `PathAcc`, `PathAccPoints`,
#'     `flag`, `LatentPath`, `DiffAcc`, `DriftAcc`.}
#' }
#'
#' @section Errors and warnings:
#' The R functions raise conditions of these classes (each also of class
#' `kesol_error` or `kesol_warning`):
#' \describe{
#'   \item{`kesol_error_argument`}{an argument is not what the function
#'     takes; the condition's `arg` names it.}
#'   \item{`kesol_error_size`}{the result would not fit in the memory
#'     available (its `size` and `available`, in bytes).}
#'   \item{`kesol_error_drift`}{a drift of one's own that cannot be compiled.}
#'   \item{`kesol_error_engine`}{the library failed; the message says the
#'     cause read from the numbers (scale of the data, a diffusion
#'     coefficient far from the data's, drift terms the data cannot tell
#'     apart, a degenerate prior, times taken as a coordinate) and what to
#'     try; the library's own error is the element `parent`.}
#'   \item{`kesol_error_nonfinite`}{a simulated path left the finite numbers.}
#'   \item{`kesol_warning_nonfinite`}{replicated or predicted paths left the
#'     finite numbers; the message counts them.}
#'   \item{`kesol_warning_deprecated`}{an old argument name, still working
#'     (`simulate_diffusion(thin =)`, now `keep_every`).}
#'   \item{`kesol_warning_plot`}{a panel asked for cannot be drawn (the
#'     latent band of a fit without latent values, the rank plot of one
#'     chain).}
#' }
#'
#' @section Options:
#' \describe{
#'   \item{`KESOL.use_future`}{Set to `FALSE` to run several chains one after
#'     another in the R session even when future.apply is installed (with the
#'     same streams, hence the same results).}
#'   \item{`KESOL.check_fit`}{Set to `FALSE` to turn off the warnings that
#'     [estimate_diffusion()] gives when a run ends with diagnostics out of
#'     range (for studies that run many short fits on purpose). A single call
#'     is better wrapped in `suppressWarnings(..., classes =
#'     "kesol_warning_diagnostics")`.}
#' }
#'
#' @keywords internal
#' @useDynLib KESOL
#' @importFrom coda as.mcmc as.mcmc.list
#' @importFrom cli cli_progress_bar
#' @importFrom stats coef fitted nobs predict residuals simulate
#' @importFrom posterior as_draws as_draws_array as_draws_df as_draws_matrix
#'   as_draws_list as_draws_rvars variables ndraws nchains niterations
#' @importFrom Rcpp evalCpp
"_PACKAGE"
