# Kernel agreement: every kernel against a reference on every model and
# observation pattern of agreement_models() and agreement_patterns
# (tests/testthat/helper-agreement.R), on the same data, under wide priors,
# long chains. The reference is "classic", or, with a coordinate hidden
# throughout a series, an exact importance sample where the model has one
# (tests/testthat/helper-agreement-reference.R); where classic's own chains
# do not agree (R-hat above 1.05), the other kernels whose chains do (see
# agreement_case()). Prints every comparison beyond a third of the bound,
# writes validate/out/agreement.csv and exits with status 1 when a posterior
# mean or sd differs beyond Monte Carlo error (Bonferroni over the table) or
# the default kernel does not converge where an exact reference exists.
#
# Environment: KESOL_LIB, KESOL_VALIDATE_CORES (default 4),
# KESOL_AGREEMENT_CASES (a regular expression on "model/pattern"),
# KESOL_AGREEMENT_ITER (iterations per chain, default 40000; the patterns
# with a coordinate hidden throughout a series run KESOL_AGREEMENT_HIDDEN_FACTOR
# times as long, default 10, and a model's `hidden_factor` times more).
# Run from the package root: `make validate`.

lib <- Sys.getenv("KESOL_LIB", "")
if (nzchar(lib)) .libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(KESOL))
source(file.path("tests", "testthat", "helper-agreement.R"))
source(file.path("tests", "testthat", "helper-agreement-reference.R"))

cores <- as.integer(Sys.getenv("KESOL_VALIDATE_CORES", "4"))
iter <- as.integer(Sys.getenv("KESOL_AGREEMENT_ITER", "40000"))
pattern <- Sys.getenv("KESOL_AGREEMENT_CASES", "")
grid <- expand.grid(pattern = agreement_patterns, model = names(agreement_models()),
                    stringsAsFactors = FALSE)
grid$name <- paste(grid$model, grid$pattern, sep = "/")
# a case's data seed is its place in the whole table, so that a subset run
# sees the data of the full run
grid$seed <- seq_len(nrow(grid))
if (nzchar(pattern)) grid <- grid[grepl(pattern, grid$name), ]
if (nrow(grid) == 0) stop("no case matches KESOL_AGREEMENT_CASES = ", pattern)

cat(sprintf("Kernel agreement: %d cases, %d iterations per chain, on %d cores\n",
            nrow(grid), iter, cores))
start <- proc.time()[["elapsed"]]
runs <- parallel::mclapply(seq_len(nrow(grid)), function(i) {
  t0 <- proc.time()[["elapsed"]]
  res <- tryCatch(agreement_case(grid$model[i], grid$pattern[i], iter = iter, seed = grid$seed[i]),
                  error = function(e) conditionMessage(e))
  list(res = res, seconds = proc.time()[["elapsed"]] - t0)
}, mc.cores = cores, mc.preschedule = FALSE)

failed <- character()
tables <- list()
for (i in seq_along(runs)) {
  res <- runs[[i]]$res
  if (is.character(res)) {
    # a pattern the model does not take (refused by the R checks) is listed, not flagged
    cat(sprintf("\n== %s: not run: %s\n", grid$name[i], res))
    if (!grepl("not|cannot|only", res)) failed <- c(failed, grid$name[i])
    next
  }
  tables[[grid$name[i]]] <- res
}
table <- do.call(rbind, tables)
rownames(table) <- NULL
bound <- agreement_bound(2 * sum(table$counted))
# a kernel that did not converge is listed, not judged, except the default
# kernel against an exact reference (see agreement_case())
table$flagged <- table$counted & (abs(table$z_mean) > bound | abs(table$z_sd) > bound |
                                    (table$reference == "exact" & !table$converged))
dir.create(file.path("validate", "out"), showWarnings = FALSE, recursive = TRUE)
utils::write.csv(table, file.path("validate", "out", "agreement.csv"), row.names = FALSE)

for (name in names(tables)) {
  t <- table[paste(table$model, table$pattern, sep = "/") == name, ]
  i <- match(name, grid$name)
  refs <- unique(t$reference)
  judged <- t[t$counted, ]
  if (nrow(judged) == 0) {
    cat(sprintf("\n== %s (%.0f s): no kernel converged: listed, not judged\n", name,
                runs[[i]]$seconds))
  } else {
    cat(sprintf("\n== %s (%.0f s): against %s; largest |z| of means %.2f, of sds %.2f%s\n", name,
                runs[[i]]$seconds, paste(refs, collapse = ", "), max(abs(judged$z_mean)),
                max(abs(judged$z_sd)), if (any(t$flagged)) "  FLAGGED" else ""))
  }
  if (name %in% agreement_unmixed) {
    cat("  (no kernel crosses this posterior's modes yet: listed, not judged; see agreement_unmixed)\n")
  }
  if (identical(refs, "exact")) {
    cat(sprintf("  (importance sample of effective size %.0f)\n", t$ess_reference[1]))
  } else if (!identical(refs, "classic")) {
    cat(sprintf("  (classic's chains did not agree: largest R-hat %.3f)\n", t$rhat_classic[1]))
  }
  for (k in unique(t$kernel[!t$converged])) {
    mine <- t$kernel == k
    cat(sprintf("  %-10s did not converge (largest R-hat %.3f)%s\n", k, t$rhat[mine][1],
                if (any(t$flagged[mine] & t$reference[mine] == "exact")) "  FLAGGED"
                else if (all(t$counted[mine])) paste0(": compared with ", t$reference[mine][1])
                else ": listed, not judged"))
  }
  show <- t[abs(t$z_mean) > bound / 3 | abs(t$z_sd) > bound / 3, ]
  for (k in seq_len(nrow(show))) {
    r <- show[k, ]
    cat(sprintf("  %-10s vs %-10s %-12s mean %10.4g vs %10.4g (z %6.2f)  sd %9.3g vs %9.3g (z %6.2f) %s\n",
                r$kernel, r$reference, r$quantity, r$mean, r$mean_ref, r$z_mean, r$sd,
                r$sd_ref, r$z_sd, if (r$flagged) "FLAGGED" else if (!r$counted) "(not judged)" else ""))
  }
}
total <- proc.time()[["elapsed"]] - start
flagged <- sum(table$flagged)
unjudged <- unique(paste(table$model, table$pattern, sep = "/")[!table$counted])
cat(sprintf("\n%d comparisons judged in %d cases (bound |z| < %.2f), %d flagged, %d cases failed to run; %.0f s\n",
            sum(table$counted), length(tables), bound, flagged, length(failed), total))
if (length(unjudged) > 0) {
  cat("Listed, not judged in part or whole (chains that did not converge, or classic beside an exact reference):",
      paste(unjudged, collapse = ", "), "\n")
}
if (flagged > 0 || length(failed) > 0) quit(status = 1)
