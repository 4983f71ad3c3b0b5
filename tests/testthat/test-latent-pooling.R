# The summary of the hidden values kept in fixed memory, pooled over chains,
# is the summary of all the chains' draws together.

test_that("the latent summary pooled over chains keeps the spread between the chains", {
  path <- withr_seed(1, simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0), sigma = c(0.5, 0.5),
                                           n = 15, dt = 0.2))
  fit_with <- function(keep) {
    withr_seed(8, estimate_diffusion(path[c("time", "x1")], model = "OU", iter = 300, chains = 3,
      progress = FALSE, points_per_interval = 3, keep_latent = keep,
      fixed = c(theta3 = 0, theta4 = 1, theta6 = 0, sigma2 = 0.5)))
  }
  full <- fit_with("all")
  summarized <- fit_with("summary")
  # keeping a summary changes no draw
  expect_identical(summarized$draws, full$draws)
  expect_null(summarized$latent)
  draws <- matrix(full$latent, ncol = dim(full$latent)[3])
  s <- summarized$latent_summary
  expect_identical(s$names, dimnames(full$latent)[[3]])
  expect_equal(sum(s$count), nrow(draws))
  expect_equal(s$mean, unname(colMeans(draws)), tolerance = 1e-10)
  expect_equal(s$sd, unname(apply(draws, 2, sd)), tolerance = 1e-10)
  # the chains of this short run disagree: their own spread alone is smaller
  within <- sqrt(colMeans(apply(full$latent, c(2, 3), var)))
  expect_lt(min(within / apply(draws, 2, sd)), 0.9)
})
