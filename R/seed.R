# The `seed` argument of the simulation and estimation functions.

# Evaluates `expr` on R's generator seeded by `seed` (Mersenne-Twister with
# R's default normal and sample kinds, whatever the session uses), then
# gives the session back its generator kind and state: the same seed gives
# the same result whatever was drawn before. `seed = NULL` evaluates `expr`
# on the session's own stream, which moves on as usual.
with_seed <- function(seed, expr, call = NULL) {
  if (is.null(seed)) {
    return(expr)
  }
  seed <- check_seed(seed, call)
  with_preserved_rng({
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
    expr
  })
}

# A seed: a whole number that set.seed() takes, within R's integers.
check_seed <- function(seed, call) {
  check_number(seed, "seed", call,
    min = -.Machine$integer.max, max = .Machine$integer.max, whole = TRUE,
    what = "`NULL` or a single whole number between -2147483647 and 2147483647"
  )
}
