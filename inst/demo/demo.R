# KESOL demo: a FitzHugh-Nagumo diffusion observed in its first coordinate
# only. Simulates a path, keeps x1 at 100 observation times, estimates the
# drift and diffusion parameters and the hidden coordinate x2, prints the
# posterior summary beside the true values and writes a picture of traces,
# densities and the hidden path's posterior band to demo_out/.
#
# Run with `make demo`, or with Rscript from the package's source directory.

lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(KESOL))

started <- proc.time()[["elapsed"]]
out_dir <- "demo_out"
dir.create(out_dir, showWarnings = FALSE)

truth <- c(theta1 = 10, theta2 = 0, theta3 = 1.5, theta4 = 0.8, sigma1 = 0.5, sigma2 = 0.3)

# The model:
#   dx1 = (theta1 (x1 - x1^3 - x2) + theta2) dt + sigma1 dW1
#   dx2 = (-x2 + theta3 x1 + theta4) dt       + sigma2 dW2
# simulated with Euler steps of 0.001 and kept every 0.1 time units.
set.seed(1)
path <- simulate_diffusion("FHN",
  theta = truth[1:4], sigma = truth[5:6],
  n = 10000, dt = 0.001, keep_every = 100
)
obs <- path[c("time", "x1")]
cat(sprintf(
  "Simulated %d observations of x1 at spacing %g; x2 is kept hidden.\n\n",
  nrow(obs), attr(path, "dt")
))

# Four chains, in parallel R sessions when the future framework is installed.
# The plan is the user's choice; the package never sets one.
if (requireNamespace("future", quietly = TRUE) &&
  requireNamespace("future.apply", quietly = TRUE)) {
  workers <- min(4, max(1, parallelly::availableCores() - 1))
  old_plan <- future::plan(future::multisession, workers = workers)
  on.exit(future::plan(old_plan), add = TRUE)
  cat(sprintf("Running 4 chains on %d parallel R session%s.\n", workers, if (workers > 1) "s" else ""))
}

# A shift of x2 can be absorbed by theta2 and theta4, so a narrow prior on
# theta2 (mean 0, variance 0.01) identifies the model; the other drift
# parameters get the default vague prior N(0, 100).
# The chains are long (100000 iterations, every 25th kept after the burn-in):
# theta1 and the spread of the hidden x2 move together along a direction the
# chains cross slowly, and a chain that wanders off along it now and then
# leaves R-hat above 1.01 for some seeds in runs of 40000 or even 60000
# iterations; in runs of 100000 no seed tried did.
fit <- estimate_diffusion(obs,
  model = "FHN", iter = 100000, thin = 25, chains = 4,
  prior = list(drift_cov = c(100, 0.01, 100, 100)),
  progress = interactive()
)
print(fit)

s <- summary(fit)
cat("\nPosterior summary beside the true values:\n")
tab <- cbind(truth = truth[rownames(s$parameters)], s$parameters)
tab$covered <- ifelse(tab$truth >= tab[["2.5%"]] & tab$truth <= tab[["97.5%"]], "yes", "no")
tab$ess_bulk <- round(tab$ess_bulk)
tab$ess_tail <- round(tab$ess_tail)
tab$rhat <- sprintf("%.3f", tab$rhat)
show <- function(df) {
  num <- vapply(df, is.numeric, logical(1))
  df[num] <- lapply(df[num], function(v) formatC(v, digits = 3, format = "fg"))
  print(df, right = TRUE)
}
show(tab)
cat("\nAcceptance rates:\n")
show(s$acceptance)
cat("\nTuned proposals:\n")
show(s$proposals)

band <- latent_summary(fit)
inside <- mean(band[["2.5%"]] <= path$x2 & path$x2 <= band[["97.5%"]])
cat(sprintf("\nThe hidden x2 lies inside its 95%% posterior band at %.0f%% of the observation times.\n", 100 * inside))

png_file <- file.path(out_dir, "fhn_fit.png")
grDevices::png(png_file, width = 1100, height = 1500, res = 110)
plot(fit, truth = truth, latent_truth = path$x2)
invisible(grDevices::dev.off())
cat(sprintf("Wrote %s (traces, densities and the band of x2 against the true path).\n", png_file))

check_file <- file.path(out_dir, "fhn_check.png")
grDevices::png(check_file, width = 1100, height = 800, res = 110)
plot(fit, which = "predictive", nsim = 100)
invisible(grDevices::dev.off())
cat(sprintf("Wrote %s (posterior predictive check: x1 against 100 replicated paths).\n", check_file))
cat(sprintf("Done in %.1f s.\n", proc.time()[["elapsed"]] - started))
