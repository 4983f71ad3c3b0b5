# Observations with measurement error: the `noise` argument of
# estimate_diffusion(), the prior of an estimated noise sd, and the
# sampler's view of such data (a value measured with error is an unknown
# state with a measurement).

# The noise settings from `noise`: per coordinate, its known sd (0:
# exact) or whether its sd is estimated (`free`). NULL for exact data.
check_noise <- function(noise, data, model, call) {
  if (is.null(noise)) {
    return(NULL)
  }
  seen <- vapply(1:2, function(k) any(vapply(data$series, function(s) any(s$observed[, k]), logical(1))), logical(1))
  sd <- c(x1 = 0, x2 = 0)
  free <- c(x1 = FALSE, x2 = FALSE)
  if (is.character(noise)) {
    if (!identical(noise, "estimate")) {
      abort_argument("noise", "`NULL`, \"estimate\" or a named vector of noise sds such as `c(x1 = 0.05)`", noise, call)
    }
    free[seen] <- TRUE
  } else {
    noise <- noise_by_coordinate(noise, data, model)
    given <- check_noise_sds(noise, call,
      what = "`NULL`, \"estimate\" or a named vector of noise sds such as `c(x1 = 0.05)`"
    )
    nm <- names(given)
    sd[nm] <- given
    never <- nm[sd[nm] > 0 & !seen[match(nm, c("x1", "x2"))]]
    if (length(never) > 0) {
      abort_arg("noise", sprintf(
        "`noise` gives a noise sd for `%s`, which is observed at no time: only observed values can carry measurement error.",
        never[1]
      ), call)
    }
  }
  if (!any(sd > 0 | free)) {
    return(NULL)
  }
  if (sqrt_diffusion_of(model)) {
    abort_arg("noise", "`noise`: measurement error is not available for the model \"CIR\"; fit its data as exact (`noise = NULL`).", call)
  }
  list(sd = sd, free = free, noisy = sd > 0 | free, estimate = any(free))
}

# Noise sds named by the coordinates' own names (the data's columns, or a
# drift_model()'s coordinates) renamed to x1, x2.
noise_by_coordinate <- function(noise, data, model) {
  nm <- names(noise)
  if (!is.numeric(noise) || is.null(nm)) {
    return(noise)
  }
  own <- data$names %||% c(x1 = NA_character_, x2 = NA_character_)
  if (is_user_model(model)) own[] <- model$coords
  k <- match(nm, own)
  hit <- !is.na(k) & !nm %in% c("x1", "x2")
  names(noise)[hit] <- c("x1", "x2")[k[hit]]
  noise
}

# The names of the estimated noise sds (tau1, tau2).
noise_pars <- function(noise) {
  if (is.null(noise) || !any(noise$free)) character(0) else paste0("tau", which(noise$free))
}

# The default scale of the half-normal prior of tau_k: the root mean square
# of coordinate k's increments between consecutive observations (in all
# series), which exceeds sqrt(2) tau_k whatever the diffusion; 1 when there
# are none.
default_tau_scale <- function(data, k) {
  d <- unlist(lapply(data$series, function(s) {
    o <- s$observed[, k]
    both <- o[-1] & o[-length(o)]
    diff(s$values[, k])[both]
  }))
  d <- d[is.finite(d)]
  s <- if (length(d) > 0) sqrt(mean(d^2)) else NA_real_
  if (is.finite(s) && s > 0) s else 1
}

# The prior scales of the estimated tau: `prior$tau` (one number for all,
# or named tau1/tau2), the default scale for the others.
check_tau_prior <- function(tau, noise, data, call) {
  if (is.null(noise) || !noise$estimate) {
    if (!is.null(tau)) {
      warning_kesol("`prior$tau` is not used: no noise sd is estimated (`noise = \"estimate\"`).", call = call)
    }
    return(NULL)
  }
  pars <- noise_pars(noise)
  scale <- stats::setNames(vapply(which(noise$free), function(k) default_tau_scale(data, k), numeric(1)), pars)
  given <- stats::setNames(rep(FALSE, length(pars)), pars)
  if (!is.null(tau)) {
    ok <- is.numeric(tau) && length(tau) >= 1 && all(is.finite(tau) & tau > 0)
    nm <- names(tau)
    if (ok && is.null(nm)) ok <- length(tau) == 1
    if (ok && !is.null(nm)) ok <- all(nm %in% pars) && !anyDuplicated(nm)
    if (!ok) {
      abort_arg("prior", sprintf(
        "In `prior`, `tau` must be the scale (> 0) of the half-normal prior of the noise sd: one number, or one per estimated sd named %s.",
        paste0("`", pars, "`", collapse = " and ")
      ), call)
    }
    if (is.null(nm)) nm <- pars
    scale[nm] <- tau
    given[nm] <- TRUE
  }
  list(scale = scale, given = given)
}

# A starting value of tau_k: from the lag-one covariance of the increments
# (-tau^2 for a diffusion measured with error), at least a tenth of the
# prior scale.
start_tau <- function(data, k, scale) {
  a <- unlist(lapply(data$series, function(s) {
    d <- diff(s$values[, k])
    if (length(d) < 3) return(NULL)
    d[-1] * d[-length(d)]
  }))
  a <- a[is.finite(a)]
  guess <- if (length(a) > 0) sqrt(max(0, -mean(a))) else 0
  max(guess, 0.1 * scale)
}

# The data as the sampler sees them: a value of a noisy coordinate is no
# longer observed but `measured` (its state is unknown, its value the
# measurement). The same data without noise.
noise_engine_data <- function(data, noise) {
  if (is.null(noise)) {
    return(data)
  }
  data$series <- lapply(data$series, function(s) {
    m <- s$observed & matrix(noise$noisy, nrow(s$observed), 2, byrow = TRUE)
    s$measured <- m
    s$observed <- s$observed & !m
    s
  })
  data
}

# The starting values of the sampler's unknown values (series, time, x1
# before x2) from those of the values not observed (`init`, in that order
# over the data): a measured value starts at its measurement.
noise_latent_init <- function(data, edata, init) {
  offset <- 0L
  unlist(lapply(seq_along(data$series), function(i) {
    s <- data$series[[i]]
    x <- t(s$values)
    idx <- which(t(!s$observed))
    if (length(idx) > 0) x[idx] <- init[offset + seq_along(idx)]
    offset <<- offset + length(idx)
    x[t(!edata$series[[i]]$observed)]
  }))
}

# The sampler's noise settings from the parameters `params` (the estimated
# tau among them).
noise_problem <- function(job, params) {
  nz <- job$noise
  if (is.null(nz)) {
    return(NULL)
  }
  tau <- unname(nz$sd)
  for (k in which(nz$free)) tau[k] <- params[[paste0("tau", k)]]
  scale <- c(1, 1)
  if (nz$estimate) scale[which(nz$free)] <- unname(nz$prior$scale)
  list(tau = tau, free = as.numeric(nz$free), prior_scale = scale,
    step = job$proposal$noise_step %||% c(1, 1))
}

# The header line of a fit with noisy observations: per noisy coordinate its
# known sd or the parameter that estimates it; nothing for exact data.
noise_line <- function(noise, names = c(x1 = "x1", x2 = "x2")) {
  if (is.null(noise)) {
    return(NULL)
  }
  parts <- vapply(which(noise$noisy), function(k) {
    if (noise$free[k]) sprintf("%s with noise sd tau%d (estimated)", names[[k]], k) else sprintf("%s with noise sd %s (known)", names[[k]], format(signif(noise$sd[k], 6)))
  }, character(1))
  sprintf("Observations with error: %s", paste(parts, collapse = ", "))
}

# The noise sds of picked draw `i` of a fit (known ones, or the draw's tau),
# or NULL for a fit of exact data.
fit_noise_sd <- function(fit, picks, i) {
  nz <- fit$settings$noise
  if (is.null(nz)) {
    return(NULL)
  }
  sd <- unname(nz$sd)
  for (k in which(nz$free)) sd[k] <- picks$params[i, paste0("tau", k)]
  sd
}

# Observations from the states `x` (rows of x1, x2): measurement noise of
# sd `sd` added to each noisy coordinate, x1's draws before x2's. Exact data
# draw nothing.
add_noise <- function(x, sd) {
  if (is.null(sd)) {
    return(x)
  }
  for (k in which(sd > 0)) x[, k] <- x[, k] + sd[k] * stats::rnorm(nrow(x))
  x
}
