# What the data identify when x1 alone is observed, for the built-in models
# with constant diffusion: the combinations of parameters that the law of x1
# pins, and the fixed values (or narrow priors) that pin the rest. The
# directions left are those along which the hidden x2 can be moved with the
# drift adjusting: shifted, and for "OU" also scaled, sign included, plus for
# "OU" one ridge; the posterior there is the prior's.
identified_text <- list(
  OU = paste(
    "For \"OU\" with x1 observed only, the data identify sigma1, theta1 + theta4,",
    "theta1*theta4 - theta2*theta3, sigma1^2*theta4^2 + (theta2*sigma2)^2 and the",
    "mean level of x1; the level, scale and sign of x2 and a ridge along theta4 are",
    "held by the prior alone: a shift x2 -> x2 + c is taken up by theta5 -> theta5 +",
    "theta2*c and theta6 -> theta6 + theta4*c, a scaling x2 -> a*x2 (a < 0 flips its",
    "sign) by theta2 -> theta2/a, theta3 -> a*theta3, theta6 -> a*theta6 and sigma2 ->",
    "|a|*sigma2. Narrow priors on theta5 or theta6 (the level), theta2 (scale and",
    "sign) and theta4 or sigma2 (the ridge) identify the model; fixing a drift",
    "parameter does too, but turns the default kernel's moves of x2 off."
  ),
  FHN = paste(
    "For \"FHN\" with x1 observed only, a shift c of x2 is absorbed by",
    "theta2 -> theta2 + theta1*c and theta4 -> theta4 + c: the data identify",
    "theta1, theta3, sigma1, sigma2 and theta2 - theta1*theta4, not theta2 and",
    "theta4 apart; the scale and sign of x2 are identified. A narrow prior on",
    "theta4 (or theta2) identifies the model; fixing one does too, but turns the",
    "default kernel's moves of x2 off."
  ),
  FHN5 = paste(
    "For \"FHN5\" with x1 observed only, a shift c of x2 is absorbed by",
    "theta3 -> theta3 + theta2*c and theta5 -> theta5 + c: the data identify",
    "theta3 - theta2*theta5 but not theta3 and theta5 apart; the scale and sign",
    "of x2 are identified. A narrow prior on theta5 (or theta3) identifies the",
    "model; fixing one does too, but turns the default kernel's moves of x2 off."
  )
)

# The directions along which x2 can move with x1's law unchanged, as tangent
# vectors over the parameters `par` (named, all of them): columns "level"
# (x2 -> x2 + c) and, for "OU", "scale" (x2 -> a x2), at c = 0, a = 1.
# "OU": b1 = theta5 - theta1 x1 - theta2 x2, b2 = theta6 - theta3 x1 -
# theta4 x2. With x2' = a x2 + c, x1's drift is theta5 + theta2 c / a -
# theta1 x1 - (theta2 / a) x2', and x2''s is a b2 = (a theta6 + theta4 c) -
# a theta3 x1 - theta4 x2', its noise |a| sigma2: the same model, x1's law
# unchanged. "FHN": b1 = theta1 (x1 - x1^3 - x2) + theta2 ties x2's
# coefficient to x1's, so a = 1, and x2 + c takes theta2 + theta1 c and
# theta4 + c; "FHN5" alike (theta3 + theta2 c, theta5 + c).
hidden_generators <- function(model, par) {
  g <- function(...) {
    v <- stats::setNames(numeric(length(par)), names(par))
    a <- c(...)
    v[names(a)] <- a
    v
  }
  switch(model,
    OU = cbind(
      level = g(theta5 = par[["theta2"]], theta6 = par[["theta4"]]),
      scale = g(theta2 = -par[["theta2"]], theta3 = par[["theta3"]], theta6 = par[["theta6"]],
        sigma2 = par[["sigma2"]])
    ),
    FHN = cbind(level = g(theta2 = par[["theta1"]], theta4 = 1)),
    FHN5 = cbind(level = g(theta3 = par[["theta2"]], theta5 = 1)),
    NULL
  )
}

# Whether x2 -> -x2 + c (the "OU" reflection) keeps every fixed parameter
# for some c: theta2 and theta3 change sign, theta5 -> theta5 - theta2 c,
# theta6 -> -theta6 + theta4 c (from the map above with a = -1).
hidden_sign_free <- function(model, par, fixed) {
  if (!identical(model, "OU")) return(FALSE)
  # the change of each fixed parameter is A c + b; it must vanish
  A <- c(theta2 = 0, theta3 = 0, theta5 = -par[["theta2"]], theta6 = par[["theta4"]])
  b <- c(theta2 = -2 * par[["theta2"]], theta3 = -2 * par[["theta3"]], theta5 = 0,
    theta6 = -2 * par[["theta6"]])
  f <- intersect(fixed, names(A))
  if (length(f) == 0) return(TRUE)
  a <- A[f]
  c0 <- if (any(a != 0)) -sum(a * b[f]) / sum(a * a) else 0
  all(abs(a * c0 + b[f]) <= 1e-8 * max(1, abs(unlist(par))))
}

# What fixing parameters leaves of those directions, in words: for each
# direction left, the parameters that take up the shift of x2 and those
# that take up its scale; NULL when nothing is fixed or the model has none.
fixed_directions_note <- function(model, par, fixed) {
  G <- hidden_generators(model, par)
  fixed <- intersect(fixed, rownames(G))
  if (is.null(G) || length(fixed) == 0) return(NULL)
  tol <- 1e-8 * max(1, abs(G))
  GF <- G[fixed, , drop = FALSE]
  s <- svd(GF, nu = 0, nv = ncol(G))
  rank <- sum(s$d > tol)
  what <- sprintf("With %s fixed", name_list(fixed))
  if (rank == ncol(G)) {
    moves <- if (ncol(G) == 2) "level and scale" else "level"
    sign <- if (hidden_sign_free(model, par, fixed)) ", though not its sign" else ""
    return(sprintf("%s, the data identify the %s of x2%s.", what, moves, sign))
  }
  v <- s$v[, rank + 1]
  d <- drop(G %*% v)
  moved <- names(d)[abs(d) > 1e-8 * max(abs(d))]
  shift <- intersect(moved, names(which(G[, "level"] != 0)))
  scale <- setdiff(moved, shift)
  how <- if (ncol(G) == 1 || abs(v[2]) < 1e-8) {
    "x2 can still be shifted"
  } else if (abs(v[1]) < 1e-8) {
    "x2 can still be scaled (about 0), which moves its level too"
  } else {
    sprintf("x2 can still be scaled about x2 = %s, which moves its level too",
      format(signif(-v[1] / v[2], 3)))
  }
  takes <- function(x) if (length(x) == 1) "takes" else "take"
  parts <- c(
    if (length(shift) > 0) sprintf("%s %s up the shift", name_list(shift), takes(shift)),
    if (length(scale) > 0) {
      if (length(shift) > 0) sprintf("%s the scale", name_list(scale))
      else sprintf("%s %s up the scale", name_list(scale), takes(scale))
    }
  )
  sign <- if (ncol(G) == 2 && hidden_sign_free(model, par, fixed)) ", and its sign can flip" else ""
  sprintf("%s, %s%s: %s.", what, how, sign, paste(parts, collapse = ", "))
}

# The text for a fit's model, or NULL (a drift of one's own, "CIR", or both
# coordinates observed); with parameters fixed it says what is left, and
# with rho free and a coordinate hidden, what the data say of rho.
identified_note <- function(model, coords, fixed = character(0), par = NULL,
                            diffusion = "diagonal") {
  rho <- if (identical(diffusion, "correlated") && length(coords) == 1) rho_identified_text
  if (!identical(coords, "x1") || !is.character(model) || is.null(identified_text[[model]])) {
    return(rho)
  }
  extra <- if (!is.null(par)) fixed_directions_note(model, par, fixed)
  paste(c(identified_text[[model]], extra, rho), collapse = " ")
}

# With rho free and a coordinate hidden: what the data can say about rho.
rho_identified_text <- paste(
  "With `diffusion = \"correlated\"` and a coordinate hidden, rho is weakly",
  "identified: the hidden coordinate's own shocks are never observed, so rho shows",
  "only through the drift of the observed one and its posterior stays close to its",
  "prior; where the hidden coordinate's sign is not identified, neither is rho's",
  "(the two flip together). Fix it (`fixed = c(rho = )`) or give it a narrow prior",
  "(`prior$rho`)."
)
