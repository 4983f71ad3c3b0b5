#' KESOL: simulation and Bayesian estimation of two-dimensional diffusions
#'
#' Brownian bridges, exact and Euler simulation of diffusions whose drift is
#' linear in its parameters, and Bayesian estimation of drift and diffusion
#' parameters by MCMC with data augmentation.
#'
#' The compiled entry points `BBSim`, `DiffSim` and `Estfun` can be called
#' directly with `.Call("BBSim", ..., PACKAGE = "KESOL")`; the exported R
#' functions wrap them with argument checks.
#'
#' @keywords internal
#' @useDynLib KESOL
"_PACKAGE"
