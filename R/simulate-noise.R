# Observations with measurement error: simulate_diffusion(noise = ) adds
# independent Gaussian noise to the simulated states after every path has been
# drawn, so the states are the draws of the same call without noise.

# `noise`: NULL, or the noise sds of some coordinates, named "x1" and/or "x2";
# returned as a named double vector in coordinate order.
check_sim_noise <- function(noise, call) {
  if (is.null(noise)) {
    return(NULL)
  }
  if (identical(noise, "estimate")) {
    abort_arg("noise", paste0(
      "`noise` = \"estimate\" is for estimate_diffusion(); simulate_diffusion() needs the ",
      "noise sds to draw, such as `noise = c(x1 = 0.05)`."
    ), call)
  }
  check_noise_sds(noise, call)
}

# The path observed with `noise`: the noisy values in the coordinate columns,
# the states as attribute "true_path", the sds as attribute "noise". The noise
# of x1 is drawn for every row (all paths, in row order), then that of x2; a
# coordinate with sd 0 draws nothing.
add_sim_noise <- function(path, noise) {
  truth <- path
  obs <- path
  for (k in names(noise)) {
    if (noise[[k]] > 0) {
      obs[[k]] <- truth[[k]] + stats::rnorm(nrow(truth), 0, noise[[k]])
    }
  }
  attr(obs, "noise") <- noise
  attr(obs, "true_path") <- truth
  obs
}

# A subset of a noisy path keeps the noise of the coordinate columns it keeps
# and the true states of the rows it keeps (every coordinate, so that a fit of
# x1 alone can still be held against the true x2); a subset without any noisy
# column is exact and carries neither.
subset_noise <- function(out, x, rows, i) {
  noise <- attr(x, "noise")
  kept <- noise[intersect(names(noise), names(out))]
  if (length(kept) == 0) {
    attr(out, "noise") <- NULL
    attr(out, "true_path") <- NULL
    return(out)
  }
  truth <- attr(x, "true_path")
  if (rows) truth <- truth[i, , drop = FALSE]
  attr(out, "noise") <- kept
  attr(out, "true_path") <- truth
  out
}

# "observed with Gaussian noise: x1 sd 0.05, x2 sd 0.1; the true states are ..."
noise_note <- function(noise) {
  sds <- vapply(noise, format, character(1))
  sprintf(
    "observed with Gaussian noise: %s; the true states are attr(x, \"true_path\")",
    paste(paste0(names(noise), " sd ", sds), collapse = ", ")
  )
}
