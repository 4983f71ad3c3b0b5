# Correlated Brownian motions in estimate_diffusion(): the `diffusion`
# argument, the prior and start of rho, the sampler's settings of its moves,
# and the diffusion factor of a draw.

diffusion_choices <- c("diagonal", "correlated")

# The diffusion asked for; "correlated" only for models of constant diffusion.
check_diffusion <- function(diffusion, model, call) {
  diffusion <- check_choice(diffusion, "diffusion", call, diffusion_choices, default = diffusion_choices)
  if (diffusion == "correlated" && sqrt_diffusion_of(model)) {
    abort_arg("diffusion", paste0(
      "`diffusion = \"correlated\"` is not available for \"CIR\": its diffusion depends on ",
      "the state (sigma_k * sqrt(x_k)); fit it with `diffusion = \"diagonal\"`, or use a ",
      "model of constant diffusion (\"OU\", \"FHN\", \"FHN5\" or a drift_model())."
    ), call)
  }
  diffusion
}

# The parameter names of a fit: the model's, then rho when correlated.
fit_param_names <- function(model, diffusion) {
  c(param_names(model), if (identical(diffusion, "correlated")) "rho")
}

# The prior of rho: shapes (a, b) of a Beta on (1 + rho) / 2, by default
# c(2, 2) (mean 0, sd 0.45, no mass piled up at -1 or 1).
check_rho_prior <- function(rho, diffusion, call) {
  if (!identical(diffusion, "correlated")) {
    if (!is.null(rho)) {
      warning_kesol("`prior$rho` is not used: rho is estimated only with `diffusion = \"correlated\"`.", call = call)
    }
    return(NULL)
  }
  if (is.null(rho)) return(c(a = 2, b = 2))
  ok <- is.numeric(rho) && length(rho) == 2 && all(is.finite(rho) & rho > 0)
  if (!ok) {
    abort_argument("prior$rho", "two positive numbers, the shapes (a, b) of the Beta prior of (1 + rho) / 2", rho, call)
  }
  stats::setNames(as.double(rho), c("a", "b"))
}

# A fixed or starting rho must lie strictly between -1 and 1; with the
# diagonal diffusion rho is not a parameter (check_named_params() says so).
check_rho_value <- function(values, arg, call) {
  if ("rho" %in% names(values) && !(abs(values[["rho"]]) < 1)) {
    abort_arg(arg, sprintf("`%s`: rho is a correlation and must lie strictly between -1 and 1.", arg), call)
  }
  invisible(values)
}

# Mean and sd of rho under its scaled Beta prior.
rho_prior_moments <- function(ab) {
  a <- ab[[1]]
  b <- ab[[2]]
  c(mean = (a - b) / (a + b), sd = 2 * sqrt(a * b / ((a + b)^2 * (a + b + 1))))
}

# The increments of both coordinates over intervals observed at both ends,
# in all series.
both_increments <- function(data) {
  d <- lapply(data$series, function(s) {
    both <- s$observed[, 1] & s$observed[, 2]
    keep <- both[-1] & both[-length(both)]
    dx <- diff(s$values)[keep, , drop = FALSE]
    dx / sqrt(diff(s$time)[keep])
  })
  do.call(rbind, d)
}

# Start of rho: the correlation of the increments observed together (at most
# 0.9 in size), or 0.
start_rho <- function(data) {
  d <- both_increments(data)
  if (is.null(d) || nrow(d) < 3) return(0)
  r <- suppressWarnings(stats::cor(d[, 1], d[, 2]))
  if (!is.finite(r)) 0 else max(-0.9, min(0.9, r))
}

# The step sd of the walk on atanh(rho): atanh of a correlation of n pairs
# has sd about 1 / sqrt(n), and a walk of 2.4 times that accepts about 0.4.
start_rho_step <- function(data) {
  d <- both_increments(data)
  n <- if (is.null(d)) 0 else nrow(d)
  if (n < 10) 0.3 else 2.4 / sqrt(n)
}

# The job's settings of rho, added by new_job().
# (A diagonal job has no `diffusion`: it is "diagonal" when NULL.)
correlated_job <- function(job, diffusion, rho_prior, data, init_names) {
  if (!identical(diffusion, "correlated")) return(job)
  job$diffusion <- diffusion
  job$rho_free <- !("rho" %in% names(job$fixed))
  job$prior$rho <- rho_prior
  if (!("rho" %in% names(job$fixed)) && !("rho" %in% init_names)) {
    job$init$params[["rho"]] <- start_rho(data)
  }
  job$proposal$rho_step <- job$proposal$rho_step %||% start_rho_step(data)
  # the sampler's fixed list holds drift and sigma positions only
  keep <- job$pars[job$fixed_index] != "rho"
  job$engine_fixed <- list(index = job$fixed_index[keep], value = job$fixed_value[keep])
  job
}

# With rho and both sigma free, from a pilot run's second half: the joint
# independence proposal of (log sigma1, log sigma2, atanh rho), their mean
# and twice their covariance (as for sigma's own, pilot_references()).
rho_pilot_proposal <- function(proposal, run, job) {
  if (!isTRUE(job$rho_free) || any(c("sigma1", "sigma2") %in% names(job$fixed))) return(proposal)
  x <- run$states[, c("sigma1", "sigma2", "rho"), drop = FALSE]
  x <- x[seq(ceiling(nrow(x) / 2), nrow(x)), , drop = FALSE]
  u <- cbind(log(x[, 1:2, drop = FALSE]), atanh(x[, 3]))
  if (nrow(unique(u)) < 11 || !all(is.finite(u))) return(proposal)
  cov <- stats::cov(u)
  ev <- eigen(cov, symmetric = TRUE, only.values = TRUE)$values
  if (!all(is.finite(ev)) || min(ev) <= 1e-10 * max(ev)) return(proposal)
  proposal$rho_ind_mean <- unname(colMeans(u))
  proposal$rho_ind_cov <- unname(2 * cov)
  proposal
}

# The problem's settings of rho (NULL for a diagonal diffusion).
correlated_problem <- function(job, params, proposal) {
  if (!identical(job$diffusion, "correlated")) return(NULL)
  list(
    rho = unname(params[["rho"]]), free = isTRUE(job$rho_free),
    prior = unname(job$prior$rho), step = proposal$rho_step %||% 0.3,
    ind_mean = proposal$rho_ind_mean, ind_cov = proposal$rho_ind_cov
  )
}

# The factor K of a draw's diffusion, by which a row of Brownian increments
# is multiplied: diag(sigma), or with rho the symmetric square root of
# Sigma = [s1^2, rho s1 s2; rho s1 s2, s2^2], so that t(K) K = K t(K) = Sigma
# (the simulator's exact "OU" steps and its Euler steps read the factor
# from different sides; a symmetric one means the same to both).
draw_diffusion_factor <- function(params, p) {
  s <- unname(params[p + 1:2])
  rho <- if ("rho" %in% names(params)) unname(params[["rho"]]) else 0
  if (rho == 0) return(diag(s, 2))
  sym_sqrt(matrix(c(s[1]^2, rho * s[1] * s[2], rho * s[1] * s[2], s[2]^2), 2, 2))
}

sym_sqrt <- function(S) {
  e <- eigen(S, symmetric = TRUE)
  e$vectors %*% (sqrt(pmax(e$values, 0)) * t(e$vectors))
}

# prior_summary()'s row of rho: its scaled Beta prior, with the mean and sd
# of rho under it; a fixed rho is listed with its value.
rho_prior_rows <- function(fit, row) {
  s <- fit$settings
  if (!identical(s$diffusion, "correlated")) return(list())
  if ("rho" %in% names(s$fixed)) {
    return(list(rho = row("rho", "fixed", "rho", unname(s$fixed[["rho"]]), NA_real_, "given")))
  }
  m <- rho_prior_moments(s$prior$rho)
  src <- if (!is.null(s$given$prior$rho)) "given" else "default"
  list(rho = row("rho", "beta", "(1 + rho) / 2", m[["mean"]], m[["sd"]], src))
}

# print()'s words for the prior of rho.
rho_prior_text <- function(fit) {
  ab <- fit$settings$prior$rho
  sprintf("beta(%s, %s)", format(ab[[1]]), format(ab[[2]]))
}
