# A fast subset of the calibration suite (make validate): the cases that see
# a stale latent path in the drift update (x2 hidden: theta4), a miscounted
# Jacobian in the centred sigma move (sigma on a short series), and faults
# of the default kernel's sigma moves on short series with x2 observed and
# with x2 hidden (a Jacobian term of the move with the hidden values held on
# the standardized scale, or the proposal ratio of its independence form,
# shows in the ranks of sigma), and observations with error on a short series
# (the measurement's share of the point moves, the moves of the noise sd),
# and the default kernel's moves with the drift integrated out on "FHN" with
# x2 hidden (the collapsed target: its log-determinant, the prior's
# precision times its mean), also with rho free. Faults that only show where the posterior
# leaves the prior are the kernel agreement's (test-kernel-agreement.R).
# Flags only far out (p < 1e-5, mean z beyond
# 5 standard errors), so that a correct sampler passes on any platform.

test_that("ranks of the truth are uniform with x2 hidden, on short series and under the default kernel", {
  cases <- sbc_cases()
  subset <- list(
    list(case = cases$ou_x1_sigma_fixed_m1, reps = 60L),
    list(case = cases$ou_both_sigma_free_n6, reps = 600L),
    list(case = cases$iw_ou_both_sigma_free_n6, reps = 2000L),
    list(case = cases$iw_ou_x1_sigma_free_n10, reps = 1000L),
    list(case = cases$noise_ou_both_est_n8, reps = 1000L),
    list(case = cases$col_fhn_x1, reps = 200L),
    # the same moves with rho free: the drift integrated out under the full
    # covariance (its cross terms), the flip with rho's sign
    list(case = cases$col_rho_fhn_x1, reps = 200L)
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
