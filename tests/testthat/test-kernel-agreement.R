# The fast subset of the kernel agreement (validate/agreement.R runs the whole
# table): on "OU" data with values missing in both coordinates, one of x1 at
# the last time, the default kernel's moves with the path integrated out run,
# and their posterior must be the classic kernel's. A scaling of a
# coordinate that ignored its data, a Jacobian term of the ridge walk dropped
# or halved, a wrong filter: each moves a mean far beyond Monte Carlo error.

test_that("the kernels agree with \"classic\" on partly observed OU data", {
  res <- agreement_case("OU", "na_both", kernels = c("collapse", "interweave"), iter = 6000L,
                        n = 80L, seed = 3L)
  bound <- agreement_bound(2 * nrow(res))
  bad <- res[abs(res$z_mean) > bound | abs(res$z_sd) > bound, ]
  expect(nrow(bad) == 0, paste0(
    "posteriors differ beyond Monte Carlo error (|z| > ", round(bound, 2), "): ",
    paste(sprintf("%s %s mean %.3g vs %.3g (z %.1f), sd %.3g vs %.3g (z %.1f)", bad$kernel,
                  bad$quantity, bad$mean, bad$mean_ref, bad$z_mean, bad$sd, bad$sd_ref,
                  bad$z_sd), collapse = "; ")
  ))
})

# Every mean and sd of a fit within Monte Carlo error of a reference's
# (Bonferroni over the comparisons).
expect_reference <- function(cmp) {
  bound <- agreement_bound(2 * nrow(cmp))
  bad <- cmp[abs(cmp$z_mean) > bound | abs(cmp$z_sd) > bound, ]
  expect(nrow(bad) == 0, paste0(
    "the posterior differs from the reference beyond Monte Carlo error (|z| > ", round(bound, 2),
    "): ", paste(sprintf("%s mean %.3g vs %.3g (z %.1f), sd %.3g vs %.3g (z %.1f)", bad$quantity,
                         bad$mean, bad$mean_ref, bad$z_mean, bad$sd, bad$sd_ref,
                         bad$z_sd), collapse = "; ")
  ))
}

# With x2 hidden the ridge of the drift matrix and the scaling of x2 are left
# to the prior, and the default kernel's moves with the path or the drift
# integrated out carry the chain along them: a Jacobian term of the ridge
# walk, or the collapsed target's log-determinant, tilts the posterior there.
# The reference comes from no kernel: importance sampling weighted by the
# exact marginal density of the data from a Kalman filter written out in R
# (fixtures/make-ou-x1-reference.R).
test_that("the default kernel's posterior of OU with x2 hidden is the exact filter's", {
  ref <- readRDS(test_path("fixtures", "ou-x1-reference.rds"))
  m <- agreement_models()$OU
  m$prior <- ref$prior
  got <- agreement_moments(agreement_fit(m, ref$data, "collapse", 20000L, thin = 10L))
  cmp <- agreement_compare(got, ref$moments)
  expect_reference(cmp)
})

# With x1 hidden and its drift cubic in it, the default kernel's collapsed
# moves integrate the drift out along the directions of x1 that the data
# leave flat (its level and scale against theta2, theta3, theta4). The
# reference is an importance sample weighted by a particle filter's
# estimate of the data's density, on a grid of one step per interval
# (fixtures/make-fhn-x1-hidden-reference.R).
test_that("the default kernel's posterior of FHN with x1 hidden is the particle filter's", {
  ref <- readRDS(test_path("fixtures", "fhn-x1-hidden-reference.rds"))
  m <- agreement_models()$FHN
  m$prior <- ref$prior
  m$steps <- ref$steps
  got <- agreement_moments(agreement_fit(m, ref$data, "collapse", 60000L, thin = 10L))
  cmp <- agreement_compare(got, ref$moments)
  expect_reference(cmp)
})
