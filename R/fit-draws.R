# The draws of a fit in the forms other packages take: arrays, matrices,
# data frames, coda and posterior objects.

#' Draws of a diffusion fit as an array, matrix or data frame
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param inc_warmup `TRUE` to put the warm-up draws (the parameters at every
#'   `thin`-th iteration of the burn-in, or at fewer iterations so that at
#'   most 1000 are kept) before the draws, as iterations
#'   `"warmup1"`, `"warmup2"`, and so on. A partial fit keeps them (a whole
#'   fit only with `options(KESOL.keep_warmup = TRUE)`); by default they are
#'   shown only for a partial fit stopped in its burn-in, which has no other
#'   draws.
#' @param ... Not used.
#' @return `as.array()`: the draws, an array `[iteration, chain, variable]`.
#'   `as.matrix()`: one row per draw (the draws of chain 1 first), one column
#'   per parameter. `as.data.frame()`: the same with the columns `.chain` and
#'   `.iteration` (the iteration number of the draw) in front.
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' dim(as.array(fit))
#' head(as.matrix(fit), 3)
#' head(as.data.frame(fit), 3)
#' @export
as.array.kesol_fit <- function(x, inc_warmup = NULL, ...) {
  inc_warmup <- inc_warmup %||% (dim(x$draws)[1] == 0 && NROW(x$warmup) > 0)
  if (!check_flag(inc_warmup, "inc_warmup", caller_call(0)) || is.null(x$warmup)) {
    return(x$draws)
  }
  d <- dim(x$draws)
  w <- dim(x$warmup)[1]
  out <- array(NA_real_, c(w + d[1], d[2], d[3]), dimnames = list(
    iteration = c(sprintf("warmup%d", seq_len(w)), if (d[1] > 0) as.character(x$iterations)),
    chain = NULL, variable = dimnames(x$draws)[[3]]
  ))
  out[seq_len(w), , ] <- x$warmup
  if (d[1] > 0) out[w + seq_len(d[1]), , ] <- x$draws
  out
}

# A fit stopped in its burn-in, for plotting: its warm-up draws in place of
# the draws it does not have, at their iterations.
warmup_view <- function(x) {
  if (dim(x$draws)[1] > 0 || NROW(x$warmup) == 0) {
    return(x)
  }
  x$draws <- x$warmup
  x$iterations <- seq_len(dim(x$warmup)[1]) * (x$job$warmup_thin %||% x$settings$thin)
  # no hidden values were kept in the burn-in: no band to draw
  x$latent <- NULL
  x$latent_summary <- NULL
  x$warmup_only <- TRUE
  x
}

#' @rdname as.array.kesol_fit
#' @export
as.matrix.kesol_fit <- function(x, ...) {
  d <- dim(x$draws)
  out <- matrix(x$draws, d[1] * d[2], d[3])
  colnames(out) <- dimnames(x$draws)[[3]]
  out
}

#' @rdname as.array.kesol_fit
#' @param row.names,optional Not used.
#' @export
as.data.frame.kesol_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  d <- dim(x$draws)
  cbind(
    data.frame(.chain = rep(seq_len(d[2]), each = d[1]), .iteration = rep(x$iterations, d[2])),
    as.data.frame(as.matrix(x))
  )
}

#' Draws of a diffusion fit for coda
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param combine_chains For `as.mcmc()` with several chains: `FALSE` (the
#'   default) gives an `mcmc.list`, `TRUE` one `mcmc` of all draws.
#' @param ... Not used.
#' @return `as.mcmc()`: an [coda::mcmc()] object for one chain;
#'   `as.mcmc.list()`: an [coda::mcmc.list()] with one element per chain. The
#'   iteration numbers are those of the run (after burn-in, by `thin`).
#' @examples
#' set.seed(3)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2)
#' coda::effectiveSize(coda::as.mcmc.list(fit))
#' coda::as.mcmc(fit, combine_chains = TRUE)[1:3, ]
#' @method as.mcmc kesol_fit
#' @export
as.mcmc.kesol_fit <- function(x, combine_chains = FALSE, ...) {
  if (dim(x$draws)[2] == 1 || isTRUE(combine_chains)) {
    if (dim(x$draws)[2] == 1) {
      return(coda::mcmc(as.matrix(x), start = x$iterations[1], thin = x$settings$thin))
    }
    return(coda::mcmc(as.matrix(x)))
  }
  as.mcmc.list.kesol_fit(x)
}

#' @rdname as.mcmc.kesol_fit
#' @method as.mcmc.list kesol_fit
#' @export
as.mcmc.list.kesol_fit <- function(x, ...) {
  chains <- dim(x$draws)[2]
  coda::mcmc.list(lapply(seq_len(chains), function(k) {
    m <- matrix(x$draws[, k, ], ncol = dim(x$draws)[3])
    colnames(m) <- dimnames(x$draws)[[3]]
    coda::mcmc(m, start = x$iterations[1], thin = x$settings$thin)
  }))
}

#' Draws of a diffusion fit for posterior and bayesplot
#'
#' The `as_draws_*()` functions of the posterior package take a fit directly
#' and give its parameter draws, or with `latent = TRUE` also the draws of
#' the hidden coordinate at the observation times, as the variables `x2[1]`,
#' `x2[2]`, and so on (named after the coordinate's name where the data's
#' columns or [drift_model()] name it: `CAC[1]`, ...). [posterior::variables()], [posterior::ndraws()],
#' [posterior::nchains()] and [posterior::niterations()] work on a fit as on
#' its draws. The `mcmc_*()` plots of bayesplot take `as.array(fit)` or
#' `posterior::as_draws_array(fit)`.
#'
#' @param x A `kesol_fit` from [estimate_diffusion()].
#' @param latent `TRUE` to add the draws of the values not observed (only when
#'   the fit has one).
#' @param ... Passed on to posterior's conversion.
#' @return `as_draws_array()`, `as_draws_df()`, `as_draws_matrix()`,
#'   `as_draws_list()`, `as_draws_rvars()`: the draws in that format;
#'   `as_draws()` a `draws_array`. `variables()`: the parameter names;
#'   `ndraws()`, `nchains()`, `niterations()`: the number of draws in all,
#'   of chains and of draws per chain.
#' @examples
#' set.seed(2)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 101, dt = 0.2)
#' fit <- estimate_diffusion(path[c("time", "x1")], model = "OU", iter = 8000,
#'                           thin = 4, chains = 2,
#'                           fixed = c(theta2 = 0, theta3 = 0, theta4 = 1,
#'                                     theta5 = 0, theta6 = 0, sigma2 = 0.5))
#' posterior::variables(fit)
#' posterior::nchains(fit)
#' d <- posterior::as_draws_df(fit, latent = TRUE)
#' posterior::summarise_draws(posterior::subset_draws(d, c("theta1", "x2[1]")))
#' @name kesol_draws
NULL

# The parameter draws (and the latent draws with `latent`) as one array
# [iteration, chain, variable].
fit_draws <- function(x, latent, call) {
  latent <- check_flag(latent, "latent", call)
  if (!latent) {
    return(x$draws)
  }
  if (is.null(x$latent)) {
    abort_kesol(paste0("`latent = TRUE` needs the latent draws, but ", latent_absence(x), "."),
      class = "kesol_error_argument", call = call, arg = "latent"
    )
  }
  d <- dim(x$draws)
  vars <- c(dimnames(x$draws)[[3]], rename_coordinates(dimnames(x$latent)[[3]], x))
  array(c(x$draws, x$latent), c(d[1], d[2], length(vars)),
    dimnames = list(iteration = NULL, chain = NULL, variable = vars)
  )
}

#' @rdname kesol_draws
#' @export
as_draws_array.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_array(fit_draws(x, latent, sys.call()), ...)
}

#' @rdname kesol_draws
#' @export
as_draws_df.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_df(posterior::as_draws_array(fit_draws(x, latent, sys.call())), ...)
}

#' @rdname kesol_draws
#' @export
as_draws_matrix.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_matrix(posterior::as_draws_array(fit_draws(x, latent, sys.call())), ...)
}

#' @rdname kesol_draws
#' @export
as_draws_list.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_list(posterior::as_draws_array(fit_draws(x, latent, sys.call())), ...)
}

#' @rdname kesol_draws
#' @export
as_draws_rvars.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_rvars(posterior::as_draws_array(fit_draws(x, latent, sys.call())), ...)
}

#' @rdname kesol_draws
#' @export
as_draws.kesol_fit <- function(x, latent = FALSE, ...) {
  posterior::as_draws_array(fit_draws(x, latent, sys.call()), ...)
}

#' @rdname kesol_draws
#' @export
variables.kesol_fit <- function(x, ...) {
  dimnames(x$draws)[[3]]
}

#' @rdname kesol_draws
#' @export
ndraws.kesol_fit <- function(x) {
  dim(x$draws)[1] * dim(x$draws)[2]
}

#' @rdname kesol_draws
#' @export
nchains.kesol_fit <- function(x) {
  dim(x$draws)[2]
}

#' @rdname kesol_draws
#' @export
niterations.kesol_fit <- function(x) {
  dim(x$draws)[1]
}
