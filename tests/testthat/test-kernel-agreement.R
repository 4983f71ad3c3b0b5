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
                  bad$quantity, bad$mean, bad$mean_classic, bad$z_mean, bad$sd, bad$sd_classic,
                  bad$z_sd), collapse = "; ")
  ))
})
