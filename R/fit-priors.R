# The priors a fit used: a table of every parameter's prior, and the line
# print() shows.

#' The priors of a diffusion fit
#'
#' A table of the prior of every parameter as the fit used it: the Gaussian
#' prior of each drift parameter (or the flat prior of
#' `drift_method = "flat"`), the Gaussian prior of the logarithm of each
#' diffusion coefficient, and the start prior of a coordinate hidden (or
#' measured with error) at the first time of a series (on its standardized
#' value, `x / sigma`, or
#' `2 * sqrt(x) / sigma` for `"CIR"`). Fixed parameters are listed with their
#' value. `source` says whether the prior is the default or was given in
#' `prior` (or `hidden`). Correlations given in a prior covariance matrix
#' are not shown; `fit$settings$prior` holds the matrices. A noise sd
#' estimated with `noise = "estimate"` (`tau1`, `tau2`) has a half-normal
#' prior, listed with `mean` 0 and `sd` its scale. The `sd` column is a
#' standard deviation whether the prior was given as one (`drift_sd`) or as
#' a variance (`drift_cov`); print() shows it as `normal(mean, sd s)`. With
#' `diffusion = "correlated"`, `rho` has a Beta prior on `(1 + rho) / 2`,
#' listed (`prior` `"beta"`) with the mean and sd of `rho` under it; its
#' shapes are `fit$settings$prior$rho`.
#'
#' `prior_summary()` is a generic of KESOL; when rstantools is installed the
#' method is also registered on `rstantools::prior_summary()`, so that it
#' works whichever of the two is found first.
#'
#' @param object A `kesol_fit` from [estimate_diffusion()].
#' @param ... Not used.
#' @return A data frame with one row per parameter (and hidden start value):
#'   `parameter`, `prior` (`"normal"`, `"half-normal"`, `"beta"`, `"flat"` or `"fixed"`), `scale` (what
#'   the prior is on, such as `log(sigma1)`), `mean`, `sd` (for `"fixed"`, the
#'   value and `NA`) and `source` (`"default"` or `"given"`).
#' @examples
#' set.seed(1)
#' path <- simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
#'                            sigma = c(0.5, 0.5), n = 51, dt = 0.2)
#' fit <- estimate_diffusion(path, model = "OU", iter = 4000, chains = 2,
#'                           prior = list(drift_cov = c(theta2 = 1)))
#' prior_summary(fit)
#' @export
prior_summary <- function(object, ...) UseMethod("prior_summary")

#' @rdname prior_summary
#' @export
#' @rawNamespace S3method(rstantools::prior_summary, kesol_fit)
prior_summary.kesol_fit <- function(object, ...) {
  s <- object$settings
  pars <- dimnames(object$draws)[[3]]
  p <- s$p
  given <- s$given %||% list(prior = list(), hidden = list())
  # is the prior entry `key` of parameter `name` (the k-th of its group) given?
  is_given <- function(entry, name) {
    !is.null(entry) && (is.null(names(entry)) || name %in% names(entry))
  }
  row <- function(parameter, prior, scale, mean, sd, source) {
    data.frame(parameter = parameter, prior = prior, scale = scale, mean = mean, sd = sd,
      source = source, stringsAsFactors = FALSE)
  }
  rows <- list()
  for (k in seq_len(p + 2)) {
    v <- pars[k]
    drift <- k <= p
    if (v %in% names(s$fixed)) {
      rows[[v]] <- row(v, "fixed", v, unname(s$fixed[[v]]), NA_real_, "given")
      next
    }
    if (drift && identical(s$drift_method, "flat")) {
      rows[[v]] <- row(v, "flat", v, NA_real_, NA_real_, "given")
      next
    }
    mean_key <- if (drift) "drift_mean" else "diff_mean"
    cov_key <- if (drift) "drift_cov" else "diff_cov"
    j <- if (drift) k else k - p
    sd_key <- if (drift) "drift_sd" else "diff_sd"
    src <- if (is_given(given$prior[[mean_key]], v) || is_given(given$prior[[cov_key]], v) ||
      is_given(given$prior[[sd_key]], v)) "given" else "default"
    rows[[v]] <- row(v, "normal", if (drift) v else sprintf("log(%s)", v),
      s$prior[[mean_key]][j], sqrt(s$prior[[cov_key]][j, j]), src)
  }
  rows <- c(rows, rho_prior_rows(object, row))
  # the estimated noise sds: half-normal, the sd of the normal before folding
  nz <- s$noise
  for (v in names(nz$prior$scale)) {
    rows[[v]] <- row(v, "half-normal", v, 0, unname(nz$prior$scale[[v]]),
      if (isTRUE(nz$prior$given[[v]])) "given" else "default")
  }
  for (d in hidden_at_start(object)) {
    x <- paste0("x", d)
    scale <- if (sqrt_diffusion_of(s$model)) sprintf("2 * sqrt(%s) / sigma%d", x, d) else sprintf("%s / sigma%d", x, d)
    src <- if (!is.null(given$hidden$mean) || !is.null(given$hidden$var)) "given" else "default"
    rows[[x]] <- row(sprintf("%s at a series' first time", x), "normal", scale,
      s$latent$mean[d], sqrt(s$latent$var[d]), src)
  }
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The coordinates hidden (or measured with error) at the first time of some
# series.
hidden_at_start <- function(fit) {
  if (is.null(fit$job$data$series)) {
    return(integer(0))
  }
  # values measured with error are unknown states, under the start prior
  series <- noise_engine_data(fit$job$data, fit$settings$noise)$series
  first <- vapply(series, function(s) !s$observed[1, ], logical(2))
  which(rowSums(matrix(first, 2)) > 0)
}

# One or two lines naming the priors, for print(): rows with the same
# prior are shown together.
prior_lines <- function(fit) {
  tab <- prior_summary(fit)
  tab <- tab[tab$prior != "fixed", , drop = FALSE]
  if (nrow(tab) == 0) {
    return(character(0))
  }
  num <- function(x) trimws(formatC(x, digits = 3, format = "g"))
  # the spread shown is the standard deviation, said so: a prior given as
  # a variance (`drift_cov = 0.01`) shows its sd (0.1)
  what <- ifelse(tab$prior %in% c("normal", "half-normal"),
    sprintf("%s(%s, sd %s)", tab$prior, num(tab$mean), num(tab$sd)), tab$prior)
  what[tab$prior == "beta"] <- rho_prior_text(fit)
  what <- paste0(what, ifelse(tab$source == "default", "", " [given]"))
  scale <- sub(" at a series' first time", "", tab$scale)
  groups <- split(scale, factor(what, levels = unique(what)))
  parts <- vapply(names(groups), function(w) {
    sprintf("%s ~ %s", paste(groups[[w]], collapse = ", "), w)
  }, character(1))
  given <- any(tab$source == "given")
  text <- paste0("Priors: ", paste(parts, collapse = "; "),
    if (!given) " (the defaults)" else if (any(tab$source == "default")) "; the others are defaults" else "", ".")
  strwrap(text, width = 78, exdent = 2)
}
