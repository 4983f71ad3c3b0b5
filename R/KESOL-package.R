#' KESOL: simulation and Bayesian estimation of two-dimensional diffusions
#'
#' Brownian bridges, exact and Euler simulation of diffusions whose drift is
#' linear in its parameters, and Bayesian estimation of drift and diffusion
#' parameters by MCMC with data augmentation.
#'
#' The functions for users are [simulate_diffusion()], [brownian_bridge()] and
#' [estimate_diffusion()], with the methods of the fit it returns.
#'
#' The compiled entry points `BBSim`, `DiffSim` and `Estfun` can also be
#' called directly with `.Call("BBSim", ..., PACKAGE = "KESOL")`. The R
#' functions use entries of their own (see `R/native.R` in the sources).
#'
#' @section Options:
#' \describe{
#'   \item{`KESOL.use_future`}{`FALSE` runs several chains one after another in
#'     the R session even when future.apply is installed (with the same
#'     streams, hence the same results).}
#' }
#'
#' @keywords internal
#' @useDynLib KESOL
#' @importFrom coda as.mcmc as.mcmc.list
#' @importFrom cli cli_progress_bar
#' @importFrom Rcpp evalCpp
"_PACKAGE"
