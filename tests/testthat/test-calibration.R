# A fast subset of the calibration suite (make validate): the two cases that
# see a stale latent path in the drift update (x2 hidden: theta4) and a
# miscounted Jacobian in the diffusion update (sigma on a short series).
# Flags only far out (p < 1e-5, mean z beyond 5 standard errors), so that a
# correct sampler passes on any platform.

test_that("ranks of the truth are uniform with x2 hidden and on a short series", {
  cases <- sbc_cases()
  subset <- list(
    list(case = cases$ou_x1_sigma_fixed_m1, reps = 60L),
    list(case = cases$ou_both_sigma_free_n6, reps = 600L)
  )
  cores <- min(4L, parallel::detectCores())
  for (s in subset) {
    run <- sbc_run_case(s$case, cores = cores, reps = s$reps)
    res <- sbc_summary(run, p_min = 1e-5, z_max = 5)
    flagged <- res[res$flagged, ]
    expect(nrow(flagged) == 0, sprintf(
      "%s is miscalibrated: %s", s$case$name,
      paste(sprintf("%s (ranks %s, p %.2g, mean z %.2f +- %.2f)", flagged$quantity,
                    flagged$counts, flagged$p, flagged$mean_z, flagged$se_z),
            collapse = "; ")
    ))
  }
})
