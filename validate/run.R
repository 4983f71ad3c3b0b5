# Simulation-based calibration of the sampler: runs every case of sbc_cases()
# (tests/testthat/helper-sbc.R), prints per case and quantity the rank counts,
# the chi-square p of uniform ranks and the mean z-score with its standard
# error, writes validate/out/summary.csv and validate/out/rank_histograms.png,
# and exits with status 1 when anything is flagged.
#
# Environment: KESOL_LIB (library holding the installed package),
# KESOL_VALIDATE_CORES (cores for the replications, default 4),
# KESOL_VALIDATE_CASES (a regular expression choosing cases by name).
# Run from the package root: `make validate`.

lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(KESOL))
source(file.path("tests", "testthat", "helper-sbc.R"))

cores <- as.integer(Sys.getenv("KESOL_VALIDATE_CORES", "4"))
if (is.na(cores) || cores < 1) stop("KESOL_VALIDATE_CORES must be a whole number >= 1")
pattern <- Sys.getenv("KESOL_VALIDATE_CASES", "")
cases <- sbc_cases()
if (nzchar(pattern)) cases <- cases[grepl(pattern, names(cases))]
if (length(cases) == 0) stop("no case matches KESOL_VALIDATE_CASES = ", pattern)
out_dir <- file.path("validate", "out")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

print_case <- function(s, seconds, redraws) {
  compare <- is.na(s$counts[1])
  cat(sprintf("\n== %s: %d replications, %.0f s, %d paths redrawn\n",
              s$case[1], s$reps[1], seconds, redraws))
  if (compare) {
    cat(sprintf("%-10s %28s %10s\n", "", "mean difference (pooled sd)", "signed-rank p"))
    for (i in seq_len(nrow(s))) {
      cat(sprintf("%-10s %18.4f +- %6.4f %10.2g %s\n", s$quantity[i], s$mean_z[i], s$se_z[i],
                  s$p[i], if (isTRUE(s$flagged[i])) "FLAGGED" else ""))
    }
  } else {
    cat(sprintf("%-10s %-42s %9s %18s\n", "", "rank counts (10 bins)", "chisq p", "mean z +- se"))
    for (i in seq_len(nrow(s))) {
      cat(sprintf("%-10s %-42s %9.2g %9.3f +- %5.3f %s\n", s$quantity[i], s$counts[i], s$p[i],
                  s$mean_z[i], s$se_z[i], if (isTRUE(s$flagged[i])) "FLAGGED" else ""))
    }
  }
}

cat(sprintf("Simulation-based calibration: %d cases on %d cores\n", length(cases), cores))
start <- proc.time()[["elapsed"]]
runs <- list()
summaries <- list()
for (case in cases) {
  t0 <- proc.time()[["elapsed"]]
  run <- sbc_run_case(case, cores)
  seconds <- proc.time()[["elapsed"]] - t0
  s <- sbc_summary(run)
  s$seconds <- seconds
  s$redraws <- run$redraws
  print_case(s, seconds, run$redraws)
  runs[[case$name]] <- run
  summaries[[case$name]] <- s
}
total <- proc.time()[["elapsed"]] - start
table <- do.call(rbind, summaries)
rownames(table) <- NULL
utils::write.csv(table, file.path(out_dir, "summary.csv"), row.names = FALSE)

# One row of panels per case: rank histograms, or for a comparison the
# histogram of the differences; flagged panels in red.
plot_runs <- function(runs, file) {
  width <- max(vapply(runs, function(r) ncol(r$z), integer(1)))
  grDevices::png(file, width = 190 * width, height = 160 * length(runs), res = 90)
  on.exit(grDevices::dev.off())
  graphics::par(mfrow = c(length(runs), width), mar = c(2, 2, 2.2, 0.5), mgp = c(1, 0.3, 0),
                tcl = -0.2, cex.main = 0.75, cex.axis = 0.7)
  for (run in runs) {
    s <- summaries[[run$case$name]]
    for (k in seq_len(width)) {
      if (k > ncol(run$z)) {
        graphics::plot.new()
        next
      }
      col <- if (s$flagged[k]) "firebrick" else "grey60"
      title <- sprintf("%s\n%s", run$case$name, s$quantity[k])
      if (is.null(run$rank)) {
        # Differences beyond the 1% and 99% quantiles are drawn at those.
        lim <- stats::quantile(run$z[, k], c(0.01, 0.99), na.rm = TRUE)
        graphics::hist(pmin(pmax(run$z[, k], lim[1]), lim[2]), breaks = 20, col = col, border = "white", main = title,
                       xlab = "", ylab = "")
        graphics::abline(v = 0, lty = 2)
      } else {
        bins <- (run$rank[, k] * sbc_bins) %/% (run$case$draws + 1)
        counts <- tabulate(bins + 1, sbc_bins)
        expected <- nrow(run$rank) / sbc_bins
        band <- stats::qbinom(c(0.005, 0.995), nrow(run$rank), 1 / sbc_bins)
        graphics::barplot(counts, space = 0, col = col, border = "white", main = title,
                          ylim = c(0, max(counts, band[2]) * 1.05))
        graphics::rect(0, band[1], sbc_bins, band[2], col = grDevices::adjustcolor("steelblue", 0.2),
                       border = NA)
        graphics::abline(h = expected, col = "steelblue")
      }
    }
  }
}
plot_runs(runs, file.path(out_dir, "rank_histograms.png"))

flagged <- table[table$flagged, ]
cat(sprintf(
  "\ncalibration: %d cases, %d quantities, %d flagged%s; %.0f s on %d cores (%s)\n",
  length(cases), nrow(table), nrow(flagged),
  if (nrow(flagged) > 0) paste0(" (", paste(flagged$case, flagged$quantity, collapse = ", "), ")") else "",
  total, cores, file.path(out_dir, "rank_histograms.png")
))
quit(status = if (nrow(flagged) > 0) 1 else 0)
