# A hidden coordinate: the interweaving kernel against the collapsing one as
# by default ("collapse"), without its block move of the hidden coordinate
# ("noblock": options(KESOL.hidden_block = FALSE)) and with it ("block":
# TRUE; by default it is off with a noise sd estimated, so there "collapse"
# is "noblock", elsewhere "block"; it does not run for "OU", whose ridge
# moves integrate the path out, so there all three are one), side by side on
# problems with x2 never observed,
# simulated here with fixed seeds:
#   "OU"  theta = (1, 1, -1, 1, 0, 0), sigma = (0.3, 0.3), 200 observations
#         at spacing 0.1, default priors;
#   "FHN" theta = (10, 0, 1.5, 0.8), sigma = (0.5, 0.3), 100 observations at
#         spacing 0.1, default priors;
#   "FHN narrow": the same data with the prior variance of theta2 0.01;
#   "FHN noisy": the same x1 measured with error of sd 0.05, known, and
#   "FHN noisy, sd estimated";
#   "lynx": the log of datasets::lynx, "OU", default priors, runs twice as long;
#   "FHN rho": the "FHN" data with diffusion = "correlated" (rho free; the
#   block move is off with rho, so there "block" is "collapse").
# Each kernel runs 4 chains of `iter` iterations (half burn-in, tuned as
# estimate_diffusion() tunes by default), in parallel R sessions when future
# and future.apply are installed. Per kernel: the bulk ESS per kept draw and
# R-hat of every parameter, of the hidden path's mean and of its spread (the
# mean and sd of x2 over the observation times), for "OU" also of the quantities its data
# identify (sigma1, theta1 + theta4, theta1 theta4 - theta2 theta3,
# sigma1^2 theta4^2 + (theta2 sigma2)^2) and the share of each chain's
# draws in the mode theta2 > 0 (the sign flip of x2 maps one mode onto the
# other); the cost per iteration of one chain (pilot runs included) and the
# minimum ESS per second of the whole call (4 chains).
# KESOL_BENCH_SCALE (default 1: 10000 iterations) scales the run lengths;
# KESOL_BENCH_CORES (default 4) the parallel sessions; KESOL_BENCH_CASES (a
# regular expression) picks problems by name.
lib <- Sys.getenv("KESOL_LIB")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(KESOL))
if (!requireNamespace("posterior", quietly = TRUE)) stop("the benchmark needs posterior")
scale <- as.numeric(Sys.getenv("KESOL_BENCH_SCALE", "1"))
cores <- as.integer(Sys.getenv("KESOL_BENCH_CORES", "4"))
options(KESOL.check_fit = FALSE)
parallel_chains <- cores > 1 && requireNamespace("future", quietly = TRUE) &&
  requireNamespace("future.apply", quietly = TRUE)
if (parallel_chains) {
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  future::plan(future::multisession, workers = cores)
} else {
  cores <- 1L
}

set.seed(21)
ou <- simulate_diffusion("OU", theta = c(1, 1, -1, 1, 0, 0), sigma = c(0.3, 0.3),
                         times = seq(0, 19.9, by = 0.1), max_step = 0.01)[c("time", "x1")]
set.seed(22)
fhn <- simulate_diffusion("FHN", theta = c(10, 0, 1.5, 0.8), sigma = c(0.5, 0.3),
                          times = seq(0, 9.9, by = 0.1), max_step = 0.01)[c("time", "x1")]
set.seed(23)
fhn_noisy <- within(fhn, x1 <- x1 + stats::rnorm(length(x1), 0, 0.05))
iter <- round(10000 * scale)
problems <- list(
  OU = list(obs = ou, model = "OU", prior = list()),
  FHN = list(obs = fhn, model = "FHN", prior = list()),
  "FHN narrow" = list(obs = fhn, model = "FHN", prior = list(drift_cov = c(100, 0.01, 100, 100))),
  "FHN noisy" = list(obs = fhn_noisy, model = "FHN", prior = list(), noise = c(x1 = 0.05)),
  "FHN noisy, sd estimated" = list(obs = fhn_noisy, model = "FHN", prior = list(),
                                   noise = "estimate"),
  # a real series, twice as long a run
  lynx = list(obs = data.frame(time = 1821:1934, x1 = log(as.numeric(datasets::lynx))),
              model = "OU", prior = list(), iter_factor = 2),
  "FHN rho" = list(obs = fhn, model = "FHN", prior = list(), diffusion = "correlated")
)
only <- Sys.getenv("KESOL_BENCH_CASES", "")
if (nzchar(only)) problems <- problems[grepl(only, names(problems))]
kernels <- c("interweave", "noblock", "collapse", "block")

# Extra quantities as draws x chains matrices.
derived <- function(fit, model) {
  d <- fit$draws
  # the hidden coordinate's values (with noise the latent record also holds
  # the true states of the measured values)
  x2 <- fit$latent[, , grepl("^x2", dimnames(fit$latent)[[3]]), drop = FALSE]
  out <- list(x2_mean = apply(x2, c(1, 2), mean), x2_sd = apply(x2, c(1, 2), stats::sd))
  if (model == "OU") {
    th <- function(k) d[, , paste0("theta", k)]
    s <- function(k) d[, , paste0("sigma", k)]
    out$`theta1+theta4` <- th(1) + th(4)
    out$`theta1*theta4-theta2*theta3` <- th(1) * th(4) - th(2) * th(3)
    out$`s1^2*theta4^2+(theta2*s2)^2` <- s(1)^2 * th(4)^2 + (th(2) * s(2))^2
  }
  out
}

run_kernel <- function(pb, kernel, seed) {
  set.seed(seed)
  old <- options(KESOL.hidden_block = switch(kernel, noblock = FALSE, block = TRUE, NULL))
  on.exit(options(old))
  iter <- iter * (pb$iter_factor %||% 1)
  elapsed <- system.time(fit <- estimate_diffusion(pb$obs, model = pb$model, chains = 4,
    iter = iter, prior = pb$prior, kernel = if (kernel %in% c("noblock", "block")) "collapse" else kernel,
    noise = pb$noise, diffusion = pb$diffusion %||% "diagonal", progress = FALSE
  ))[["elapsed"]]
  pilot <- mean(fit$settings$tune_iter * vapply(fit$tuning, function(h) max(h$round), numeric(1)))
  vars <- c(lapply(stats::setNames(dimnames(fit$draws)[[3]], dimnames(fit$draws)[[3]]),
                   function(v) fit$draws[, , v]), derived(fit, pb$model))
  ess <- vapply(vars, posterior::ess_bulk, numeric(1))
  rhat <- vapply(vars, posterior::rhat, numeric(1))
  kept <- prod(dim(fit$draws)[1:2])
  list(
    ess = ess / kept, rhat = rhat,
    # wall time of 4 chains on `cores` sessions, per iteration of one chain
    ms_per_iter = 1000 * elapsed * min(cores, 4) / 4 / (iter + pilot),
    min_ess_per_s = min(ess) / elapsed,
    mode = colMeans(fit$draws[, , "theta2"] > 0),
    # what sigma moves with: its correlation with the other sigma and with
    # the spread of the hidden path, over all draws
    cor = c(
      "sigma1~sigma2" = stats::cor(c(vars$sigma1), c(vars$sigma2)),
      "sigma2~x2_sd" = stats::cor(c(vars$sigma2), c(vars$x2_sd)),
      "sigma1~x2_sd" = stats::cor(c(vars$sigma1), c(vars$x2_sd))
    )
  )
}
`%||%` <- function(x, y) if (is.null(x)) y else x

# the sessions started before anything is timed
invisible(estimate_diffusion(fhn, model = "FHN", chains = 4, iter = 20, tune = FALSE, progress = FALSE))

costs <- list()
for (name in names(problems)) {
  pb <- problems[[name]]
  cat(sprintf("\n== %s, x2 hidden: 4 chains of %d iterations (half burn-in) per kernel\n",
              name, iter))
  res <- lapply(stats::setNames(kernels, kernels), run_kernel, pb = pb, seed = 5)
  tab <- do.call(cbind, lapply(kernels, function(k) {
    cbind(res[[k]]$ess, res[[k]]$rhat)
  }))
  colnames(tab) <- paste(rep(kernels, each = 2), c("ESS/draw", "R-hat"))
  print(signif(tab, 3))
  for (k in kernels) {
    cat(sprintf("%-11s cost %.3f ms/iteration, minimum ESS/s %.2f; share of draws with theta2 > 0 per chain: %s\n",
                k, res[[k]]$ms_per_iter, res[[k]]$min_ess_per_s,
                paste(sprintf("%.2f", res[[k]]$mode), collapse = " ")))
    cat(sprintf("%-11s correlations over draws: %s\n", k,
                paste(sprintf("%s %.2f", names(res[[k]]$cor), res[[k]]$cor), collapse = ", ")))
  }
  for (k in c("noblock", "collapse", "block")) {
    cat(sprintf("%s/interweave: minimum ESS/s x%.1f, cost per iteration x%.2f\n", k,
                res[[k]]$min_ess_per_s / res$interweave$min_ess_per_s,
                res[[k]]$ms_per_iter / res$interweave$ms_per_iter))
  }
  costs[[name]] <- vapply(res, `[[`, numeric(1), "ms_per_iter")
}

# The cost per iteration of one chain, each kernel side by side.
cat("\n== cost per iteration (ms, one chain, pilot runs included)\n")
cost_tab <- do.call(rbind, costs)
print(round(cbind(cost_tab, "noblock/interweave" = cost_tab[, "noblock"] / cost_tab[, "interweave"],
                  "collapse/interweave" = cost_tab[, "collapse"] / cost_tab[, "interweave"],
                  "block/interweave" = cost_tab[, "block"] / cost_tab[, "interweave"]), 3))

if (parallel_chains) future::plan(future::sequential)
