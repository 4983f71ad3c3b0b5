# The cause of a numerical failure of the sampler (a singular system, a
# factorisation that failed, a state that is not finite), read from the
# numbers of the data and the settings rather than from the library's
# message, which names only the operation. Each test looks at one suspect, in
# the order of how often it is the cause; the first that holds is blamed.

is_numerical_failure <- function(msg, cls) {
  cls == "kesol::nonfinite_state" ||
    grepl("singular|solve\\(\\)|chol\\(\\)|inv\\(\\)|not finite|failed to converge|do not identify the drift", msg)
}

# list(what, try) for the first suspect that holds, or NULL.
failure_cause <- function(job) {
  tests <- list(cause_time_column, cause_data_scale, cause_sigma, cause_prior, cause_collinear)
  for (test in tests) {
    out <- tryCatch(test(job), error = function(e) NULL)
    if (!is.null(out)) {
      return(out)
    }
  }
  NULL
}

# Observations without a time column whose first column increases at every
# row, as times do: most likely a time column under another name.
cause_time_column <- function(job) {
  data <- job$data
  if (any(data$timed %||% TRUE)) {
    return(NULL)
  }
  rising <- vapply(data$series, function(s) {
    x <- s$values[, 1]
    length(x) >= 3 && !anyNA(x) && all(diff(x) > 0)
  }, logical(1))
  if (!all(rising)) {
    return(NULL)
  }
  list(
    what = "`obs` has no column named `time`, so its first column was taken as the coordinate x1; that column increases at every row, as times do",
    try = "naming the time column `time` (or leaving it out and giving `dt`)"
  )
}

# Values so large or so small that the drift's terms (cubes, for "FHN")
# overflow or lose their precision.
cause_data_scale <- function(job) {
  size <- max(abs(job$obs), na.rm = TRUE)
  if (!is.finite(size) || (size <= 1e6 && size >= 1e-6)) {
    return(NULL)
  }
  list(
    what = sprintf(
      "the observations reach %s in size, a scale on which the drift's terms overflow or lose their precision",
      format(signif(size, 3))
    ),
    try = sprintf("rescaling the data to values of order 1 (for example dividing by %s)",
      format(10^round(log10(size))))
  )
}

# A diffusion coefficient, fixed or started at, far from the size that the
# data's increments show (or near 0).
cause_sigma <- function(job) {
  sqrt_diffusion <- sqrt_diffusion_of(job$model)
  for (k in 1:2) {
    name <- paste0("sigma", k)
    value <- job$init$params[[name]]
    from <- if (name %in% names(job$fixed)) "`fixed`" else "`init`"
    seen <- if (observed_increments(job$data, k) > 0) raw_qv_sigma(job$data, k, sqrt_diffusion) else NA
    if (is.finite(seen) && seen > 0) {
      ratio <- value / seen
      if (ratio > 1e-3 && ratio < 1e3) next
      return(list(
        what = sprintf(
          "%s = %s (from %s) is %s times the size the increments of the data show (about %s), so the path's likelihood is degenerate",
          name, format(signif(value, 3)), from, format(signif(ratio, 3)), format(signif(seen, 3))
        ),
        try = sprintf("%s near %s, or leaving it out of %s", name, format(signif(seen, 3)), from)
      ))
    }
    if (value > 1e-8 && value < 1e8) next
    return(list(
      what = sprintf("%s = %s (from %s) is %s, so the path's likelihood is degenerate",
        name, format(signif(value, 3)), from, if (value <= 1e-8) "(nearly) 0" else "huge"),
      try = sprintf("a value of %s of the size of the data's increments, or leaving it out of %s", name, from)
    ))
  }
  NULL
}

# The diffusion coefficient that the observed increments of coordinate `k`
# show (0 when the coordinate does not move).
raw_qv_sigma <- function(data, k, sqrt_diffusion) {
  sums <- vapply(data$series, function(s) {
    x <- s$values[, k]
    both <- s$observed[-1, k] & s$observed[-nrow(s$values), k]
    dx <- diff(x)[both]
    w <- if (sqrt_diffusion) dx^2 / x[-length(x)][both] else dx^2
    c(sum(w), sum(diff(s$time)[both]))
  }, numeric(2))
  sqrt(sum(sums[1, ]) / sum(sums[2, ]))
}

# Drift terms that are (nearly) linear combinations of one another at the
# observations, so that the data cannot tell their parameters apart.
cause_collinear <- function(job) {
  pars <- job$pars[seq_len(job$p)]
  free <- setdiff(pars, names(job$fixed))
  if (length(free) < 2) {
    return(NULL)
  }
  x <- do.call(rbind, default_missing_init(job$data, c(0, 0)))
  design <- drift_design(job$model, x, pars)[, free, drop = FALSE]
  norms <- sqrt(colSums(design^2))
  if (any(norms == 0)) {
    gone <- free[norms == 0]
    return(collinear_reason(gone, "vanish at every observation"))
  }
  q <- qr(sweep(design, 2, norms, "/"), tol = 1e-8)
  if (q$rank >= length(free)) {
    return(NULL)
  }
  scaled <- sweep(design, 2, norms, "/")
  kept <- q$pivot[seq_len(q$rank)]
  j <- q$pivot[q$rank + 1]
  coef <- qr.coef(qr(scaled[, kept, drop = FALSE]), scaled[, j])
  partners <- free[kept][!is.na(coef) & abs(coef) > 1e-6]
  collinear_reason(c(partners, free[j]), "are linearly dependent at the observations")
}

collinear_reason <- function(pars, how) {
  names <- paste0("`", pars, "`")
  listed <- if (length(names) == 1) names else paste(paste(names[-length(names)], collapse = ", "), "and", names[length(names)])
  list(
    what = sprintf(
      "the drift terms of %s %s (such as x2 a multiple of x1, or a coordinate that does not move), so the data cannot tell %s apart",
      listed, how, if (length(pars) == 1) "that parameter's effect" else "these parameters"
    ),
    try = "fixing one of them (`fixed`), a proper prior (`prior$drift_cov`), or a model without the repeated term"
  )
}

# The drift basis at the states `x` (rows), both coordinates stacked: the
# column of a parameter is the drift with that parameter 1 less the drift with
# all parameters 0.
drift_design <- function(model, x, pars) {
  dm <- if (is_user_model(model)) model else builtin_drift_model(model)
  env <- list2env(dm$constants, parent = baseenv())
  assign(dm$coords[1], x[, 1], envir = env)
  assign(dm$coords[2], x[, 2], envir = env)
  drift_at <- function(values) {
    for (j in seq_along(dm$params)) assign(dm$params[j], values[j], envir = env)
    unlist(lapply(dm$equations, function(e) rep_len(eval(e, env), nrow(x))))
  }
  base <- drift_at(numeric(length(dm$params)))
  out <- vapply(seq_along(dm$params), function(j) {
    drift_at(as.numeric(seq_along(dm$params) == j)) - base
  }, numeric(2 * nrow(x)))
  out <- matrix(out, ncol = length(dm$params))
  colnames(out) <- pars
  out
}

# A prior covariance of the drift with eigenvalues of 0, or so far apart that
# solving with it loses every digit.
cause_prior <- function(job) {
  cov <- job$prior$drift_cov
  if (is.null(cov) || !is.matrix(cov) || job$drift_method == "flat") {
    return(NULL)
  }
  ev <- eigen((cov + t(cov)) / 2, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) > 1e-10 * max(ev) && min(ev) > 1e-12 && max(ev) < 1e12) {
    return(NULL)
  }
  list(
    what = sprintf(
      "the prior covariance of the drift parameters (`prior$drift_cov`) is degenerate: its eigenvalues run from %s to %s",
      format(signif(min(ev), 3)), format(signif(max(ev), 3))
    ),
    try = "a prior covariance of moderate size in every direction (or drift_method = \"flat\")"
  )
}
