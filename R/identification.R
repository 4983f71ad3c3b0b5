# What the data identify when x1 alone is observed, for the built-in models
# with constant diffusion: the combinations of parameters that the law of x1
# pins, and the fixed values (or narrow priors) that pin the rest. The
# directions left are those along which the hidden x2 can be shifted (and
# for "OU" scaled, sign included) with the drift adjusting, plus for "OU" one
# ridge; the posterior there is the prior's.
identified_text <- list(
  OU = paste(
    "For \"OU\" with x1 observed only, the data identify sigma1, theta1 + theta4,",
    "theta1*theta4 - theta2*theta3, sigma1^2*theta4^2 + (theta2*sigma2)^2 and the",
    "mean level of x1; the level, scale and sign of x2 and a ridge along theta4 are",
    "held by the prior alone. Narrow priors on theta6 (the level), theta2 (scale and",
    "sign) and theta4 or sigma2 (the ridge) identify the model; fixing a drift",
    "parameter does too, but turns the default kernel's moves of x2 off."
  ),
  FHN = paste(
    "For \"FHN\" with x1 observed only, a shift c of x2 is absorbed by",
    "theta2 -> theta2 + theta1*c and theta4 -> theta4 + c: the data identify",
    "theta1, theta3, sigma1, sigma2 and theta2 - theta1*theta4, not theta2 and",
    "theta4 apart. A narrow prior on theta4 (or theta2) identifies the model;",
    "fixing one does too, but turns the default kernel's moves of x2 off."
  ),
  FHN5 = paste(
    "For \"FHN5\" with x1 observed only, a shift c of x2 is absorbed by",
    "theta3 -> theta3 + theta2*c and theta5 -> theta5 + c: the data identify",
    "theta3 - theta2*theta5 but not theta3 and theta5 apart. A narrow prior on",
    "theta5 (or theta3) identifies the model; fixing one does too, but turns the",
    "default kernel's moves of x2 off."
  )
)

# The text for a fit's model, or NULL (a drift of one's own, "CIR", or both
# coordinates observed).
identified_note <- function(model, coords, diffusion = "diagonal") {
  rho <- if (identical(diffusion, "correlated") && length(coords) == 1) rho_identified_text
  if (!identical(coords, "x1") || !is.character(model)) return(rho)
  paste(c(identified_text[[model]], rho), collapse = " ")
}

# With rho free and a coordinate hidden: what the data can say about rho.
rho_identified_text <- paste(
  "With `diffusion = \"correlated\"` and a coordinate hidden, rho is weakly",
  "identified: the hidden coordinate's own shocks are never observed, so rho shows",
  "only through the drift of the observed one and its posterior stays close to its",
  "prior; fix it (`fixed = c(rho = )`) or give it a narrow prior (`prior$rho`)."
)
