# The summary of the hidden values kept in fixed memory, pooled over chains,
# is the summary of all the chains' draws together.

# Three chains of a short run, which disagree: their draws kept in full, and
# the same run summarized.
pooling_path <- withr_seed(1, simulate_diffusion("OU", theta = c(1, 0, 0, 1, 0, 0),
                                                 sigma = c(0.5, 0.5), n = 15, dt = 0.2))
pooling_fit <- function(keep, chains = 3) {
  withr_seed(8, estimate_diffusion(pooling_path[c("time", "x1")], model = "OU", iter = 300,
    chains = chains, progress = FALSE, steps_per_interval = 2, keep_latent = keep,
    fixed = c(theta3 = 0, theta4 = 1, theta6 = 0, sigma2 = 0.5)))
}

test_that("the latent summary pooled over chains keeps the spread between the chains", {
  full <- pooling_fit("all")
  summarized <- pooling_fit("summary")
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

test_that("pooled quantiles of the summary follow the chains' draws together, tails included", {
  full <- pooling_fit("all")
  summarized <- pooling_fit("summary")
  exact <- latent_summary(full)
  pooled <- latent_summary(summarized)
  sds <- apply(matrix(full$latent, ncol = dim(full$latent)[3]), 2, sd)
  err <- function(q) max(abs(pooled[[q]] - exact[[q]]) / sds)
  # the chains of this short run disagree: the mean of their quantile
  # estimates misses the pooled 2.5 % and 97.5 % points by 0.9 and 0.7 sd
  expect_lt(err("2.5%"), 0.5)
  expect_lt(err("97.5%"), 0.5)
  expect_lt(err("50%"), 0.25)
  # one chain: its own estimates at the summary's probabilities
  one <- pooling_fit("summary", chains = 1)
  expect_equal(latent_summary(one)[["97.5%"]], one$latent_summary$markers[, 3, 5, 1], tolerance = 1e-9)
})
