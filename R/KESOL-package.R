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
#' [latent_summary()], and the draws formats of [as.array()][as.array.kesol_fit],
#' [coda][as.mcmc.kesol_fit] and [posterior][kesol_draws]. Simulated paths and
#' bridges have [print and plot methods][kesol_path].
#'
#' The compiled entry points `BBSim`, `DiffSim` and `Estfun` can also be
#' called directly with `.Call("BBSim", ..., PACKAGE = "KESOL")`. The R
#' functions use entries of their own (see `R/native.R` in the sources).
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
